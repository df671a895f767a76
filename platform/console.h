#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes wide text to standard output: on a Windows console as UTF-16, so that every
// character shows as itself; otherwise (a pipe, a file, any POSIX output) in the
// encoding of the process locale, where a character the encoding cannot represent is
// written as '?'.
void writeConsole(const std::wstring& text);

// The bytes writeConsole would write for `text`, for text that must still reach the user
// when nothing can be allocated any more: encoded while memory is there, written later
// by writeConsoleBytes.
std::string encodeConsole(const std::wstring& text);

// True when standard output is an interactive terminal (on Windows, a console), where a
// line can be rewritten in place; false for a pipe or a file.
bool outputIsTerminal();

// Writes what encodeConsole gave to standard output and flushes it; allocates nothing.
void writeConsoleBytes(const char* bytes, size_t size);

}  // namespace platform
