#pragma once

// `selfpatch-make inspect`: shows what a patch holds, from a patched executable or a
// bare patch, and refuses a damaged or unsupported one as clearly as the applier does.

#include <cstdio>
#include <string>

// Prints the patch's version, its leading Check records and, per kind of command, the
// count and the bytes it covers; with `list`, every command too. Returns false, with
// the reason on standard error, when the patch cannot be read in full.
bool inspectPatch(const std::string& path, bool list, std::FILE* out);
