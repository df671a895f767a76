#pragma once

// The preamble of the compressed patch version (laid out in patch_format.h): what the
// patch expects of the target before and after, and how to decode its commands.

#include <cstdint>

#include "engine/patch_format.h"
#include "engine/patch_labels.h"
#include "platform/digest.h"

// Version 2.1 only, in the header's flags beside kLabelsFlag: the commands follow the
// preamble as they are, not compressed, and its LZMA properties are written as zeros and
// never read. The maker stores commands that LZMA does not make smaller (literals that
// are already compressed), which the applier then reads straight from the patch.
constexpr uint8_t kStoredFlag = 0x02;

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
  // The header's kStoredFlag.
  bool stored = false;
};

void parsePreamble(const uint8_t (&bytes)[kPreambleSize], PatchPreamble& preamble);
