#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes wide text to standard output in the encoding of the process locale; a
// character the encoding cannot represent is written as '?'.
void writeConsole(const std::wstring& text);

// The bytes writeConsole would write for `text`, for text that must still reach the user
// when nothing can be allocated any more: encoded while memory is there, written later
// by writeConsoleBytes.
std::string encodeConsole(const std::wstring& text);

// Writes bytes as they are to standard output and flushes it; allocates nothing.
void writeConsoleBytes(const char* bytes, size_t size);

}  // namespace platform
