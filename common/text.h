#pragma once

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/codepage.h"

// Converts narrow text, up to its first zero byte, to wide text in `codePage`. Invalid
// sequences become U+FFFD; a code page the system lacks yields the empty string.
std::wstring toWide(const std::string& text, unsigned codePage = platform::kAnsiCodePage);

constexpr size_t kFormatBufferSize = 1 << 20;

// printf-style formatting through one shared static buffer of kFormatBufferSize bytes:
// results of up to kFormatBufferSize - 1 characters come back whole, longer ones cut.
// Not reentrant and not for use from two threads at once.
std::string formatString(const char* format, ...)
#if defined(__clang__)
    __attribute__((format(printf, 1, 2)))
#elif defined(__GNUC__)
    // Checked as C99 formats ("%hhu") on Windows too, where the C++ runtime formats with
    // MinGW's own printf instead of msvcrt's, which lacks them.
    __attribute__((format(gnu_printf, 1, 2)))
#endif
    ;
std::string formatStringV(const char* format, va_list args);

// Replaces each "%ls" of `format`, in order, by the next of `args`; "%%" stands for '%'.
// The console lines are built with it, so that a path is inserted as it is, whatever
// characters it holds.
std::wstring formatWide(std::wstring_view format, std::initializer_list<std::wstring_view> args);
