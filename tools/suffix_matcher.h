#pragma once

// Another way of finding the stretches of NEW that OLD holds at another offset, in the
// way of bsdiff: at each place of NEW, the longest exact match anywhere in OLD, found by
// binary search over OLD's suffix array, however short and wherever it lies. A match
// starts a new stretch only where it clearly beats the shift of the stretch before,
// which goes on across its differences otherwise; between two matches, the one before
// is extended forward and the next one backward as far as most bytes still agree. A
// match that does neither is not searched again at each of its bytes, so that the time
// stays linear on uniform and periodic runs, where every match is the rest of the run.
//
// The block index finds a match only through a whole block of it that recurs, so it
// misses those cut up by dense changes (text with every line edited, data tables with
// every entry changed); this finds them, at 4 bytes per byte of OLD for the array.
//
// The contract is findSegments' (matcher.h): ascending `dst`, no two overlapping in NEW,
// none at its own offset.

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/matcher.h"
#include "tools/suffix_array.h"

// `suffixes` is the suffix array of `oldBytes`.
std::vector<Segment> findSegmentsBySuffixArray(ByteView oldBytes, ByteView newBytes, const SuffixArray& suffixes,
                                               const std::function<void(uint64_t spent, uint64_t newPosition)>& spend,
                                               const MatchPolicy& policy);
