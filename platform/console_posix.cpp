#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

#include "platform/native_text.h"

namespace platform {

// Paths carry undecodable bytes as escapes, so they print as the bytes the user typed.
std::string encodeConsole(const std::wstring& text) { return encodeNative(text); }

bool outputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void writeConsoleBytes(const char* bytes, size_t size) {
  std::fwrite(bytes, 1, size, stdout);
  std::fflush(stdout);
}

void writeConsole(const std::wstring& text) {
  std::string bytes = encodeConsole(text);
  writeConsoleBytes(bytes.data(), bytes.size());
}

}  // namespace platform
