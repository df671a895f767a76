#include "engine/patch_preamble.h"

#include <cstring>

#include "common/little_endian.h"

namespace {

uint64_t takeField(const uint8_t*& at) {
  at += 8;
  return little_endian::load64(at - 8);
}

void takeDigest(const uint8_t*& at, uint8_t (&digest)[kDigestSize]) {
  std::memcpy(digest, at, kDigestSize);
  at += kDigestSize;
}

}  // namespace

void parsePreamble(const uint8_t (&bytes)[kPreambleSize], PatchPreamble& p) {
  const uint8_t* at = bytes;
  p.original.length = takeField(at);
  takeDigest(at, p.original.digest);
  p.patched.length = takeField(at);
  takeDigest(at, p.patched.digest);
  p.commandsLength = takeField(at);
  takeDigest(at, p.commandsDigest);
  std::memcpy(p.lzmaProperties, at, kLzmaPropertiesSize);
}
