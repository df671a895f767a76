#pragma once

// The suffix array of OLD: the offsets of all its suffixes in lexicographic order, a
// suffix that is a prefix of another before it. Binary search over it finds, for any
// place of NEW, the longest stretch of OLD that begins with the same bytes, wherever it
// lies: the matches a block index misses when no whole block of them recurs.
//
// Built by induced sorting (SA-IS), in linear time. Offsets are 32-bit, so OLD must be
// shorter than 2 GiB; the array takes 4 bytes per byte of OLD, and building it a little
// more (see build()).

#include <cstdint>
#include <memory>

#include "tools/soft_allocation.h"

class SuffixArray {
 public:
  static constexpr uint64_t kMaxSize = (uint64_t{1} << 31) - 1;

  // False, with nothing held, when `size` exceeds kMaxSize or memory runs out. Besides
  // the array, the build takes one bit per byte of `text`, and for the reduced problem
  // room that the array's free part usually holds (at most 2 bytes per byte of `text`
  // for inputs made to defeat that, none for real files).
  bool build(const uint8_t* text, uint64_t size);
  void release() {
    offsets_.reset();
    size_ = 0;
  }

  uint64_t size() const { return size_; }
  // The offset of the suffix of rank `rank`.
  uint32_t operator[](uint64_t rank) const { return static_cast<uint32_t>(offsets_[rank]); }
  uint64_t memoryBytes() const { return size_ * sizeof(int32_t); }

 private:
  SoftArray<int32_t> offsets_;
  uint64_t size_ = 0;
};
