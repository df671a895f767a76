#pragma once

// A reference model of applying a patch: what the applier must print, return and leave
// in the target, computed on bytes in memory. It is written from the format and the
// applier's contract alone and shares no code with the engine, so that the fuzzer can
// hold the engine to it.

#include <cstdint>
#include <string>
#include <string_view>

struct ModelOutcome {
  bool result = false;
  std::string out;  // the standard output of the run
  // False when a write was refused by the file-size limit: how much of the patch reached
  // the file before the refusal is not modelled, only that the run fails.
  bool contentKnown = true;
  std::string content;  // the target afterwards, when contentKnown
};

// Applies `patchSource` (a file whose tail is header, command stream and trailer) to a
// target holding `target`. The file may not grow beyond `sizeLimit` bytes: a command that
// would make it longer fails as a write. The paths only appear in the printed lines.
ModelOutcome modelApply(std::string_view patchSource, const std::string& target, const std::string& targetPath,
                        const std::string& sourcePath, uint64_t sizeLimit);
