#include "platform/console.h"

#include <clocale>
#include <cstdio>
#include <string>

#include "platform/windows_api.h"

namespace platform {
namespace {

// Standard output when it is a console, which takes text as UTF-16 whatever its code
// page; null when it is a pipe or a file (or there is none), which take bytes.
HANDLE outputConsole() {
  DWORD mode = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) ? out : nullptr;
}

// Redirected output is read in the code page of the locale taken at start-up.
unsigned outputCodePage() {
  return ___lc_codepage_func();  // 0, the "C" locale, means the ANSI code page here
}

// The UTF-16 units of `text` as bytes, each newline as CR LF as text mode writes it to a
// pipe or a file, so that a console shows the lines the same way.
std::string consoleUnits(const std::wstring& text) {
  std::wstring units;
  units.reserve(text.size() + 8);
  for (wchar_t c : text) {
    if (c == L'\n') units.push_back(L'\r');
    units.push_back(c);
  }
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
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

// A console is written in UTF-16 (WriteConsoleW), so that every character shows as
// itself, a path's included; anything else takes bytes, not the C library's wide output,
// which stops at the first character that the code page lacks.
std::string encodeConsole(const std::wstring& text) {
  return outputConsole() != nullptr ? consoleUnits(text) : encode(text, outputCodePage());
}

bool outputIsTerminal() { return outputConsole() != nullptr; }

void writeConsoleBytes(const char* bytes, size_t size) {
  // Whatever the C library holds goes first, so that the lines stay in order.
  std::fflush(stdout);
  if (HANDLE console = outputConsole()) {
    const auto* units = reinterpret_cast<const wchar_t*>(bytes);
    for (size_t left = size / sizeof(wchar_t); left > 0;) {
      DWORD written = 0;
      const DWORD piece = left > 4096 ? 4096 : static_cast<DWORD>(left);
      if (!WriteConsoleW(console, units, piece, &written, nullptr) || written == 0) break;
      units += written;
      left -= written;
    }
    return;
  }
  // Standard output stays in text mode, so each newline reaches a pipe or a file as
  // CR LF; flushing at once keeps the lines in place before the outcome box and when
  // the output is a pipe.
  std::fwrite(bytes, 1, size, stdout);
  std::fflush(stdout);
}

void writeConsole(const std::wstring& text) {
  std::string bytes = encodeConsole(text);
  writeConsoleBytes(bytes.data(), bytes.size());
}

}  // namespace platform
