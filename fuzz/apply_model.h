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
  std::string out;      // the standard output of the run
  std::string content;  // the target afterwards
  // False when the file-size limit may cut the run short (a write of the target, or of
  // its journal, over the limit). The run then either succeeds with `patched` as the
  // target (when the patch ran through in the model), or fails with a write error and
  // leaves the target as it was, or, when even the undoing hit the limit, says so.
  bool outcomeKnown = true;
  bool ranThrough = false;  // the model ran every command; `patched` is then the result
  std::string patched;
  // A compressed patch (2.0.0) run on the original it states: its LZMA-coded commands
  // are not modelled. A run that succeeds must leave the patched length and digest it
  // states; output and content are not compared.
  bool commandsModelled = true;
  uint64_t patchedLength = 0;
  std::string patchedDigest;
  bool xxh3 = false;  // the digests are XXH3-128 (2.1.0), not SHA-256
};

// The SHA-256 digest of `bytes`, as 32 raw bytes.
std::string sha256Of(std::string_view bytes);
// The XXH3-128 digest of `bytes` as 2.1.0 states it: 16 bytes, big-endian, then 16 zero
// bytes.
std::string xxh3Of(std::string_view bytes);

// Applies the patch in `programFile` (a file whose tail is header, command stream and
// trailer, maybe followed by a signature or zero padding) to a target holding `target`. No file may grow beyond `sizeLimit` bytes: a command that
// would make the target longer fails as a write, and the change is undone. The paths
// only appear in the printed lines.
ModelOutcome modelApply(std::string_view programFile, const std::string& target, const std::string& targetPath,
                        const std::string& sourcePath, uint64_t sizeLimit);
