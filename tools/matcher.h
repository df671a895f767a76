#pragma once

// Finds the stretches of NEW that OLD holds at another offset, closely enough that one
// Move and a few literal fix-ups cost less than writing them out.
//
// A stretch is found through an exact match of at least one indexed block, grown exactly
// in both directions and then approximately, across bytes that differ, as long as most
// bytes still agree (a new build of a program is mostly the old one shifted, with sparse
// changes in addresses). The bytes that differ are left to the encoder's literal
// writes. Bytes that already stand at the same offset in OLD need no Move and are never
// reported.

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/block_index.h"

// NEW's bytes [dst, dst + length) are, mostly, OLD's bytes [src, src + length).
struct Segment {
  uint64_t dst = 0;
  uint64_t src = 0;
  uint64_t length = 0;
  bool operator==(const Segment&) const = default;
};

// Bytes that a Move costs in the patch; a stretch must save more than this.
constexpr int64_t kMoveCost = 25;

struct ByteView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Returns the segments in ascending order of `dst`, none overlapping another in NEW.
// `spend` is called with amounts of bytes compared, so that the caller can show progress
// (with the NEW position reached) and keep the files' resident pages bounded.
std::vector<Segment> findSegments(ByteView oldBytes, ByteView newBytes, const BlockIndex& index,
                                  const std::function<void(uint64_t spent, uint64_t newPosition)>& spend);
