#pragma once

// The preamble of the compressed patch version (laid out in patch_format.h): what the
// patch expects of the target before and after, and how to decode its commands.

#include <cstdint>

#include "engine/patch_format.h"
#include "engine/patch_labels.h"

struct FileState {
  uint64_t length = 0;
  uint8_t digest[kDigestSize] = {};
};

struct PatchPreamble {
  FileState original;
  FileState patched;
  uint64_t commandsLength = 0;
  uint8_t commandsDigest[kDigestSize] = {};
  uint8_t lzmaProperties[kLzmaPropertiesSize] = {};
  // Not part of the fixed bytes: they follow them when the header says so.
  PatchLabels labels;
};

void parsePreamble(const uint8_t (&bytes)[kPreambleSize], PatchPreamble& preamble);
