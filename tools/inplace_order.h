#pragma once

// Orders the Moves of a patch so that it can run in place: the applier executes them one
// after another on one file, so no Move may read bytes that an earlier Move has
// overwritten. Move A must come before Move B when B writes where A reads; these
// conflicts form a graph that is sorted topologically.
//
// A cycle of conflicts (two blocks swapped) has no such order. Turning one of its copies
// into literal bytes breaks it (Burns, Long and Stockmeyer, IEEE TKDE 2003), but costs the
// whole block. Here a block costlier than a Move is parked instead: one extra Move copies
// its source to scratch space past the end of the file before anything overwrites it,
// and its own Move later reads from there; the patch's last Resize cuts the scratch space
// off again. Only copies shorter than a Move become literals.
//
// Better still, where a copy's source lies inside another copy's source, it reads the
// bytes where that other copy put them, once its Move has run: nothing else writes
// there before the fix-ups, which come after the Moves. That costs nothing at all. It is
// the common cycle in a file with an insertion: a long block shifted toward the end, and
// short copies of its bytes (repeated lines, table entries) placed where it began.

#include <cstdint>
#include <vector>

#include "tools/matcher.h"

// In a patch with fix-ups, a Move at least this long is written in pieces, each followed
// by its fix-ups, so that the applier writes those bytes once (command_encoder.cpp).
// Only a shorter Move's bytes are read back: they stay OLD's until the Moves end.
constexpr uint64_t kMinPiecedMove = 64 * 1024;

struct MoveStep {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint64_t length = 0;
  bool operator==(const MoveStep&) const = default;
};

struct InPlacePlan {
  std::vector<MoveStep> moves;         // in execution order, parking Moves included
  std::vector<bool> literal;           // per segment: written as literal bytes instead
  // Per segment: a later Move reads the bytes this one places, which must stay OLD's
  // until the Moves end; such a segment is shorter than kMinPiecedMove.
  std::vector<bool> readBack;
  uint64_t scratchEnd = 0;             // the file's length with every parked block, 0 when none parks
};

// `segments` as findSegments returns them: ascending and disjoint in NEW. Scratch space
// starts at the larger of the two files' lengths.
InPlacePlan planInPlace(const std::vector<Segment>& segments, uint64_t oldSize, uint64_t newSize);

// The Moves as an applier that reads a pristine OLD would run them: in NEW's order, none
// parked. Not a valid plan in place; the maker encodes it only to measure what running
// in place costs (--in-place-cost).
InPlacePlan unconstrainedPlan(const std::vector<Segment>& segments);
