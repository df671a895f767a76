#include "platform/console.h"

#include <clocale>
#include <cstdio>
#include <string>

#include "platform/windows_api.h"

namespace platform {
namespace {

// The code page in which standard output's bytes are read: the console's own when it
// is a console, otherwise (a pipe or a file) that of the locale taken at start-up.
unsigned outputCodePage() {
  DWORD mode = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    UINT console = GetConsoleOutputCP();
    if (console != 0) return console;
  }
  return ___lc_codepage_func();  // 0, the "C" locale, means the ANSI code page here
}

// Encodes `text` so that every character the code page lacks becomes '?'. Without
// WC_NO_BEST_FIT_CHARS Windows would print a look-alike instead ('a' for U+0101).
std::string encode(const std::wstring& text, unsigned codePage) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  const char* replacement = "?";
  int needed = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, replacement, nullptr);
  if (needed <= 0) {
    // UTF-8, UTF-7 and a few stateful code pages take neither flags nor a replacement
    // character; UTF-8 can represent every character anyway.
    flags = 0;
    replacement = nullptr;
    needed = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  }
  if (needed <= 0) return std::string(text.size(), '?');
  std::string bytes(static_cast<size_t>(needed), '\0');
  int written = WideCharToMultiByte(codePage, flags, text.data(), length, bytes.data(), needed, replacement, nullptr);
  if (written <= 0) return std::string(text.size(), '?');
  bytes.resize(static_cast<size_t>(written));
  return bytes;
}

}  // namespace

// Bytes, not wide output of the C library: its wide output stops at the first character
// that the code page lacks.
std::string encodeConsole(const std::wstring& text) { return encode(text, outputCodePage()); }

void writeConsoleBytes(const char* bytes, size_t size) {
  // Standard output stays in text mode, so each newline reaches a console, a pipe or a
  // file as CR LF; flushing at once keeps the lines in place before the outcome box and
  // when the output is a pipe.
  std::fwrite(bytes, 1, size, stdout);
  std::fflush(stdout);
}

void writeConsole(const std::wstring& text) {
  std::string bytes = encodeConsole(text);
  writeConsoleBytes(bytes.data(), bytes.size());
}

}  // namespace platform
