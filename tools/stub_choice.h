#pragma once

// Which selfpatch program a patch is appended to. An output named *.exe (in any case)
// is a Windows program; any other name is a program of the system the maker runs on.
// The default stub is the one of that kind beside the maker: "selfpatch.exe" or
// "selfpatch". Whether chosen by default or given with --stub, a stub must carry the
// selfpatch program's marker (shell/stub_marker.h), and its kind, told by its first bytes
// ("\x7fELF", "MZ"), must be the one the output's name asks for unless forced.

#include <string>

enum class ProgramKind { Linux, Windows, Unknown };

ProgramKind kindForOutput(const std::string& outPath);
// By the file's first bytes.
ProgramKind kindOfProgram(const std::string& firstBytes);

// Sets `stub` to `given`, or when it is empty to the default stub beside `makerPath` for
// `outPath`, once checked; prints why and returns false when it is missing or refused.
// `force` lets a stub of the other kind through (never one that is no selfpatch program).
bool chooseStub(const std::string& given, const std::string& makerPath, const std::string& outPath, bool force,
                std::string& stub);
