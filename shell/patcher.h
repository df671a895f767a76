#pragma once

#include <string>

// Outcome texts, stored in code page 936 so that they show the same on every system.
constexpr unsigned kOutcomeCodePage = 936;
constexpr char kDoneText[] = "\xCD\xEA\xB3\xC9";    // 完成, done
constexpr char kFailedText[] = "\xCA\xA7\xB0\xDC";  // 失败, failed

constexpr size_t kPathCapacity = 4096;

// Applies the patch carried by this executable to the one file named in `arguments`
// (the program's name first), shows the outcome and returns the exit code: 0 when the
// file is in the patched state, 1 otherwise.
int runPatcher(int count, const wchar_t* const* arguments);

// The running executable's path, asked of the system once and then cached; empty when
// the system cannot tell.
const std::wstring& ownExecutablePath();
