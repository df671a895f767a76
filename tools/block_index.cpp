#include "tools/block_index.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// Blocks per slot at most, so that probe runs stay short.
constexpr double kMaxLoad = 0.75;
// Places of OLD kept per fingerprint.
constexpr int kMaxSameFingerprint = 4;
// Block numbers fit the low half of a slot.
constexpr int kMaxNumberBits = 31;

}  // namespace

RollingHash::RollingHash(uint32_t width) : width_(width), outFactor_(1) {
  for (uint32_t i = 1; i < width; ++i) outFactor_ *= kFactor;
}

uint64_t RollingHash::of(const uint8_t* bytes) const {
  uint64_t h = 0;
  for (uint32_t i = 0; i < width_; ++i) h = h * kFactor + bytes[i];
  return h;
}

uint32_t BlockIndex::blockSizeFor(uint64_t oldSize, uint64_t budgetBytes, uint32_t smallest) {
  uint64_t slots = std::bit_floor(std::max<uint64_t>(budgetBytes / sizeof(uint64_t), 1024));
  uint64_t maxBlocks = std::min<uint64_t>(static_cast<uint64_t>(static_cast<double>(slots) * kMaxLoad),
                                          (uint64_t{1} << kMaxNumberBits) - 1);
  uint64_t size = (oldSize + maxBlocks - 1) / maxBlocks;
  return static_cast<uint32_t>(std::max<uint64_t>(size, smallest));
}

void BlockIndex::allocate(uint64_t oldSize, uint32_t blockSize) {
  blockSize_ = blockSize;
  hash_ = RollingHash(blockSize);
  uint64_t blocks = oldSize / blockSize;
  // Rounded up to whole slots, not past them: blockSizeFor counted on this many.
  auto wanted = static_cast<uint64_t>(std::ceil(static_cast<double>(blocks) / kMaxLoad));
  uint64_t slots = std::bit_ceil(std::max<uint64_t>(wanted, 1024));
  slots_.assign(slots, 0);
  mask_ = slots - 1;
  slotShift_ = 64 - std::countr_zero(slots);
}

void BlockIndex::insert(uint64_t hash, uint32_t number) {
  uint64_t mixed = mix(hash);
  uint64_t entry = tagOf(mixed) | (uint64_t{number} + 1);
  size_t at = slotOf(mixed);
  int same = 0;
  for (int probe = 0; probe < kMaxProbes; ++probe, at = (at + 1) & mask_) {
    if (slots_[at] == 0) {
      slots_[at] = entry;
      return;
    }
    // Content that recurs all over OLD (padding, common instruction sequences) keeps a
    // few places only: each candidate costs a comparison on every lookup.
    if ((slots_[at] & kTagMask) == tagOf(mixed) && ++same == kMaxSameFingerprint) return;
  }
  // A crowded neighbourhood: this block stays out of the index, which costs at most a
  // match that is found through another block or not at all.
}
