#pragma once

// What the fuzz targets that run the applier share: the run itself, a scratch folder of
// their own, the applier's standard output caught in a file there, and a limit on the
// size of every file the process writes, so that an input that asks for a huge file
// makes a write fail instead of filling the disk.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

// Reports the failed call and aborts: the fuzzer records that as a finding.
[[noreturn]] void die(const char* what);

// Makes the scratch folder (in TMPDIR, named after `name`, removed with its files at
// exit), sends standard output to a file in it and sets the size limit. Returns the
// folder.
std::string setUpScratch(const char* name, uint64_t sizeLimit);
// A write past the limit must fail with EFBIG instead of the signal ending the process.
// libFuzzer installs its own handlers after initialising: call at every run.
void ignoreFileSizeSignal();

void writeWhole(const std::string& path, std::string_view bytes);
std::string readWhole(const std::string& path);
// What standard output received since the last call.
std::string takeOutput();
// The lowest free descriptor number: it stays the same from run to run unless the
// applier leaves a file open.
int lowestFreeDescriptor();
std::wstring wide(const std::string& ascii);
// Runs the applier on `targetPath` with the patch source at `sourcePath`, as the program
// would, and returns its result.
bool applyPatch(const std::string& targetPath, const std::string& sourcePath,
                const platform::FileOps& files = platform::systemFileOps());
