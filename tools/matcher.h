#pragma once

// Finds the stretches of NEW that OLD holds at another offset, closely enough that one
// Move and a few literal fix-ups cost less than writing them out.
//
// A stretch is found through an exact match of at least one indexed block (or of a
// word at a shift that a recent segment used), grown exactly in both directions and then
// approximately, across bytes that differ, as long as most bytes still agree (a new build
// of a program is mostly the old one shifted, with sparse changes in addresses). The
// bytes that differ are left to the encoder: literal writes, or differences against what
// the Move placed. How dense the differences may be depends on what fixing them costs,
// which the MatchPolicy says. Bytes that already stand at the same offset in OLD need no
// Move and are never reported.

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

// What the patch pays for a stretch and for the bytes that differ inside it, which
// decides how far a stretch reaches across differences and whether it is worth a Move.
struct MatchPolicy {
  int64_t move = kMoveCost;
  // Paid once for each run of differing bytes on top of one per byte: the overhead of
  // the command that fixes them.
  int64_t runStart = 3;
  // An extension stops once its score has fallen this far below its best.
  int64_t dropTolerance = 48;
  // Whether a segment's approximate tail is searched for nearby shifts that fit better (a
  // closer fit, bsdiff's way).
  bool searchTails = false;
};

// Fixes written as literal bytes, each run with a Write's opcode, position and length.
constexpr MatchPolicy kLiteralFixes{};
// Fixes written as byte-wise differences against what the Move placed, in a compressed
// stream: a run of differing bytes costs little more than its bytes, and the regular
// differences of a shifted table (addresses that all moved by one amount) compress well,
// so stretches reach across denser differences, as bsdiff's do.
constexpr MatchPolicy kDifferenceFixes{12, 0, 96, true};
// The same, but a stretch ends sooner where its differences are scattered, and a Move
// must save more: fewer, closer-fitting Moves and fewer fix-ups. Which of the two gives
// the smaller patch depends on the file (over 21 pairs of every kind this one won on 12:
// ICU data by 30%, libcrypto by 25%, while libc grew by 15%), so the maker makes each
// and keeps the smallest (kDifferenceCovers in maker_stages.cpp).
constexpr MatchPolicy kStrictDifferenceFixes{40, 2, 96, true};

struct ByteView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Returns the segments in ascending order of `dst`, none overlapping another in NEW.
// `spend` is called with amounts of bytes compared, so that the caller can show progress
// (with the NEW position reached) and keep the files' resident pages bounded.
std::vector<Segment> findSegments(ByteView oldBytes, ByteView newBytes, const BlockIndex& index,
                                  const std::function<void(uint64_t spent, uint64_t newPosition)>& spend,
                                  const MatchPolicy& policy = kLiteralFixes);
