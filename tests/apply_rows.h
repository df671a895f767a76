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

// `bytes` written at `position` in as few Writes as the format allows.
PatchWriter& writeLong(PatchWriter& p, uint64_t position, std::string_view bytes);
