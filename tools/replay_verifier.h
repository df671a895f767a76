#pragma once

// The maker's proof before output: the patch is applied by the program's own applier
// to a scratch copy of OLD, and the result must equal NEW byte for byte.

#include <string>

#include "tools/progress.h"

// True when applying the patch carried by `patchSourcePath` to a copy of `oldPath`
// yields `newPath`. The scratch copy lies in the system's temporary folder and is
// removed afterwards. On failure prints the reason to standard error.
bool replayRebuildsNew(const std::string& oldPath, const std::string& newPath, const std::string& patchSourcePath,
                       Progress& progress);

// Copies `from` to `to` (created or replaced), through bounded memory.
bool copyFile(const std::string& from, const std::string& to, Progress& progress);

// The offset of the first byte at which the two files differ (the shorter length when
// one is a prefix of the other), or -1 when they are equal; -2 when one cannot be read.
int64_t firstDifference(const std::string& a, const std::string& b, Progress& progress);
