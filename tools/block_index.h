#pragma once

// Fingerprints of OLD's aligned blocks, so that a window of NEW can be looked up in
// OLD in constant time. Every stretch of NEW at least 2 * blockSize - 1 bytes long that
// OLD holds anywhere contains one whole aligned block of OLD, so the index finds it.
//
// The table is open addressing over 64-bit slots: the low half holds the block's number
// plus one (0 is an empty slot), the high half 32 more bits of the fingerprint, so that
// wrong candidates almost never reach a comparison of bytes (each of which may bring a
// page of OLD into memory).

#include <cstddef>
#include <cstdint>
#include <vector>

// A polynomial hash over a window of fixed width that can be rolled one byte forward.
class RollingHash {
 public:
  explicit RollingHash(uint32_t width);
  uint64_t of(const uint8_t* bytes) const;
  // The hash of the window one byte further on: `out` leaves it, `in` enters it.
  uint64_t roll(uint64_t hash, uint8_t out, uint8_t in) const { return (hash - out * outFactor_) * kFactor + in; }

 private:
  static constexpr uint64_t kFactor = 0x100000001B3ull;
  uint32_t width_;
  uint64_t outFactor_;  // kFactor^(width - 1)
};

class BlockIndex {
 public:
  static constexpr uint32_t kMinBlockSize = 16;
  // Blocks this small find the short matches between dense changes (in small text and
  // data files above all), at twice the index's room per byte of OLD.
  static constexpr uint32_t kFineBlockSize = 8;

  // The smallest block size, at least `smallest`, whose index over `oldSize` bytes fits
  // in `budgetBytes`.
  static uint32_t blockSizeFor(uint64_t oldSize, uint64_t budgetBytes, uint32_t smallest = kMinBlockSize);

  // Indexes the aligned blocks of `old`. `progress` is called with the bytes done.
  template <typename Progress>
  void build(const uint8_t* old, uint64_t oldSize, uint32_t blockSize, Progress&& progress);

  uint32_t blockSize() const { return blockSize_; }
  const RollingHash& hash() const { return hash_; }
  size_t memoryBytes() const { return slots_.size() * sizeof(uint64_t); }

  // Starts loading the slot of `hash` into the cache: looking a window up waits mostly
  // for that load, so the next window's is started while the current one is tried.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(mix(hash))]);
  }
  // Calls `visit(oldOffset)` for each indexed block whose fingerprint may be `hash`; the
  // caller compares the bytes.
  template <typename Visit>
  void forEachCandidate(uint64_t hash, Visit&& visit) const {
    if (slots_.empty()) return;
    uint64_t mixed = mix(hash);
    uint64_t tag = tagOf(mixed);
    size_t at = slotOf(mixed);
    for (int probe = 0; probe < kMaxProbes; ++probe, at = (at + 1) & mask_) {
      uint64_t entry = slots_[at];
      if (entry == 0) return;
      if ((entry & kTagMask) == tag) visit(((entry & ~kTagMask) - 1) * blockSize_);
    }
  }

 private:
  static constexpr int kMaxProbes = 16;
  static uint64_t mix(uint64_t h) {
    h ^= h >> 31;
    h *= 0x7FB5D329728EA185ull;
    h ^= h >> 27;
    h *= 0x81DADEF4BC2DD44Dull;
    return h ^ (h >> 33);
  }
  static constexpr uint64_t kTagMask = 0xFFFFFFFF00000000ull;
  size_t slotOf(uint64_t mixed) const { return static_cast<size_t>(mixed >> slotShift_); }
  static uint64_t tagOf(uint64_t mixed) { return mixed << 32; }
  void insert(uint64_t hash, uint32_t number);
  void allocate(uint64_t oldSize, uint32_t blockSize);

  uint32_t blockSize_ = kMinBlockSize;
  RollingHash hash_{kMinBlockSize};
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  int slotShift_ = 64;
};

template <typename Progress>
void BlockIndex::build(const uint8_t* old, uint64_t oldSize, uint32_t blockSize, Progress&& progress) {
  allocate(oldSize, blockSize);
  uint64_t blocks = oldSize / blockSize;
  uint64_t previous = 0;
  for (uint64_t k = 0; k < blocks; ++k) {
    uint64_t h = hash_.of(old + k * blockSize);
    // A run of equal blocks (zero padding) needs only its first block.
    if (k == 0 || h != previous) insert(h, static_cast<uint32_t>(k));
    previous = h;
    if ((k & 0xFFFF) == 0) progress(k * blockSize);
  }
  progress(oldSize);
}
