#include "platform/process.h"

#include <fcntl.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/native_text.h"

namespace platform {

const bool kBackslashIsSeparator = false;

void useEnvironmentLocale() { std::setlocale(LC_ALL, ""); }

void ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

bool openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The ones below are open by now, so the null device takes this very number; read
    // and write, whichever way the stream is used.
    int null;
    do {
      null = ::open("/dev/null", O_RDWR);
    } while (null < 0 && errno == EINTR);
    if (null < 0) return false;
    if (null != fd) {
      const bool moved = dup2(null, fd) == fd;
      ::close(null);
      if (!moved) return false;
    }
  }
  return true;
}

bool commandLineArguments(int argc, char** argv, std::vector<std::wstring>& arguments) {
  arguments.clear();
  if (argc < 0 || (argc > 0 && argv == nullptr)) return false;
  for (int i = 0; i < argc; ++i) arguments.push_back(decodeNative(argv[i]));
  return true;
}

size_t executablePath(wchar_t* buffer, size_t capacity) {
  if (capacity == 0) return 0;
  // A path of `capacity` characters takes at most MB_CUR_MAX bytes per character; one
  // more byte tells whether the link was longer than that.
  std::string bytes(capacity * 6 + 1, '\0');
  ssize_t n = readlink("/proc/self/exe", bytes.data(), bytes.size());
  if (n <= 0) return 0;
  bytes.resize(static_cast<size_t>(n));
  std::wstring path = decodeNative(bytes);
  if (path.size() >= capacity) {
    std::wmemcpy(buffer, path.data(), capacity);
    return capacity;
  }
  std::wmemcpy(buffer, path.data(), path.size());
  buffer[path.size()] = L'\0';
  return path.size();
}

void showMessageBox(const wchar_t* text, const wchar_t* caption) {
  // No desktop here: the box is a line on standard error ("caption: text", or the text
  // alone), always in UTF-8 so that the outcome reads the same whatever the locale.
  // Encoded piece by piece on the stack: a character takes at most 4 bytes.
  std::fflush(stdout);
  char utf8[256];
  size_t used = 0;
  auto put = [&](unsigned long byte) { utf8[used++] = static_cast<char>(byte); };
  auto putText = [&](const wchar_t* from) {
    for (const wchar_t* c = from; *c != L'\0'; ++c) {
      if (used + 4 >= sizeof utf8) {  // room for the character and the closing newline
        std::fwrite(utf8, 1, used, stderr);
        used = 0;
      }
      auto u = static_cast<unsigned long>(*c);
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
      if (u < 0x80) {
        put(u);
      } else if (u < 0x800) {
        put(0xC0 | (u >> 6));
        put(0x80 | (u & 0x3F));
      } else if (u < 0x10000) {
        put(0xE0 | (u >> 12));
        put(0x80 | ((u >> 6) & 0x3F));
        put(0x80 | (u & 0x3F));
      } else {
        put(0xF0 | (u >> 18));
        put(0x80 | ((u >> 12) & 0x3F));
        put(0x80 | ((u >> 6) & 0x3F));
        put(0x80 | (u & 0x3F));
      }
    }
  };
  if (*caption != L'\0') {
    putText(caption);
    putText(L": ");
  }
  putText(text);
  put('\n');
  std::fwrite(utf8, 1, used, stderr);
  std::fflush(stderr);
}

}  // namespace platform
