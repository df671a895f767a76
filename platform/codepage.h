#pragma once

#include <string>

namespace platform {

// Code pages are numbered as on Windows; this one means the system's ANSI code page,
// which elsewhere is the character set of the current locale.
constexpr unsigned kAnsiCodePage = 0;

// Decodes `text` from `codePage` into wide text. Byte sequences that are invalid in the
// code page become U+FFFD. Returns false, with `out` empty, when the code page is not
// available on this system.
[[nodiscard]] bool decodeCodePage(unsigned codePage, const std::string& text, std::wstring& out);

}  // namespace platform
