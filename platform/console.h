#pragma once

#include <string>

namespace platform {

// Writes wide text to standard output in the encoding of the process locale; a
// character the encoding cannot represent is written as '?'.
void writeConsole(const std::wstring& text);

}  // namespace platform
