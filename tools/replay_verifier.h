#pragma once

// The maker's proof before output: the patch is applied by the program's own applier
// to a scratch copy of OLD, and the result must equal NEW byte for byte.

#include <string>

#include "tools/progress.h"

// True when applying the patch carried by `patchSourcePath` to a copy of `oldPath`
// yields `newPath`. The scratch copy is a temporary file beside `outPath`
// (".OUT.selfpatch-replay-XXXXXX", a clone
// sharing OLD's blocks where the file system can make one, else a copy after a check
// of the free space), removed afterwards. On failure prints the reason to standard
// error.
bool replayRebuildsNew(const std::string& oldPath, const std::string& newPath, const std::string& patchSourcePath,
                       const std::string& outPath, Progress& progress);
