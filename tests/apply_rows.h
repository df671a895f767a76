#pragma once

// The rows of the end-to-end table: each a target, a patch appended to the program, and
// what the run must print and leave. The fuzzer's seed corpus is made from them too.

#include <vector>

#include "engine/patch_labels.h"
#include "tests/end_to_end.h"
#include "tools/patch_writer.h"

using Row = EndToEndRow;

std::vector<Row> applyRows();

// A compressed patch (2.0.0) that states `original` and `patched` and carries `commands`
// (a stream as PatchWriter spells it, End included).
std::string compressedPatchFor(const std::string& original, const std::string& patched, const std::string& commands,
                               const PatchLabels& labels = {});

// The same in 2.1.0: the preamble's digests XXH3-128.
std::string fastDigestPatchFor(const std::string& original, const std::string& patched, const std::string& commands);

// `bytes` written at `position` in as few Writes as the format allows.
PatchWriter& writeLong(PatchWriter& p, uint64_t position, std::string_view bytes);

// The situations the person who runs an update can meet, as the table on each system
// gives them: what is set up around the target, the arguments ({target}, {folder} and
// {missing} for a path where no file is), and the lines, box caption and exit code.
enum class Setup { None, Held, ReadOnlyFile, ReadOnlyFolder };
struct Situation {
  const char* name;
  Setup setup;
  std::string before;
  std::string patch;
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string after;
  std::string caption = "";
};

// What differs from one system to the other in those lines.
struct SystemWords {
  std::string lineEnd;   // "\n", or "\r\n" where standard output is in text mode
  std::string notFound;  // the system's reason for a missing file
  std::string denied;    // its reason for a call the user may not make
};

std::vector<Situation> situations(const SystemWords& words);

