#pragma once

#include <string>

#include "platform/file.h"

// Outcome texts, as code points: they show the same on every system, and showing them
// needs no converter, which a process short of memory could not load.
constexpr wchar_t kDoneText[] = L"\u5B8C\u6210";    // 完成, done
constexpr wchar_t kFailedText[] = L"\u5931\u8D25";  // 失败, failed

constexpr size_t kPathCapacity = 4096;

// Applies the patch carried by this executable to the one file named in `arguments`
// (the program's name first), shows the outcome and returns the exit code: 0 when the
// file is in the patched state, 1 otherwise. Every file call goes through `files`: the
// system's in the program (main passes it), another in a benchmark's build.
int runPatcher(int count, const wchar_t* const* arguments, const platform::FileOps& files);

// The running executable's path, asked of the system once and then cached; empty when
// the system cannot tell.
const std::wstring& ownExecutablePath();
