#pragma once

// The preamble of the compressed patch version (laid out in patch_format.h): what the
// patch expects of the target before and after, and how to decode its commands.

#include <cstdint>

#include "engine/patch_format.h"
#include "engine/patch_labels.h"
#include "platform/digest.h"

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
  // Not in the preamble's bytes either: the header's version tells it (2.0 SHA-256, 2.1
  // XXH3-128).
  platform::DigestKind digestKind = platform::DigestKind::Sha256;
};

void parsePreamble(const uint8_t (&bytes)[kPreambleSize], PatchPreamble& preamble);
