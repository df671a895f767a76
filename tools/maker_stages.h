#pragma once

// The choices of the maker's run that depend only on sizes and counts, apart from the
// files they are made for, so that each can be checked on its own: which ways of
// covering NEW a run tries, and when dense fix-ups are worth compressing.

#include <cstdint>
#include <vector>

#include "tools/matcher.h"

// A way of covering NEW with stretches of OLD: how the matcher weighs them, and the
// smallest block its index may use (the budget may ask for larger ones); or, instead of
// the index, OLD's suffix array.
struct Cover {
  const MatchPolicy* policy = nullptr;
  uint32_t smallestBlock = 0;
  bool bySuffixes = false;
  // The index's block size for this run's OLD (0 for the suffix array).
  uint32_t blockSize = 0;
};

// The block index may take this much plus a share of the inputs' size; with the pages
// of the inputs kept bounded too, the maker stays well inside 64 MiB + 10% of them.
uint64_t indexBudgetFor(uint64_t oldSize, uint64_t newSize);

// The suffix array takes 4 bytes per byte of OLD, and OLD's pages stay resident while
// it is searched: up to this size of OLD, the maker takes that much more memory.
constexpr uint64_t kSuffixArrayMaxOld = 64ull << 20;

// The covers a run tries, in order, for inputs of these sizes: for the compressed
// versions each kind that won somewhere, less those the sizes make the same as the one
// before or too large; for 1.0 the literal one.
std::vector<Cover> coversToTry(bool compressed, uint64_t oldSize, uint64_t newSize);

// Whether dense fix-ups, whose spool bridges the equal bytes between differences, are
// worth compressing beside the sparse ones.
bool denseWorthCompressing(uint64_t sparseSpool, uint64_t denseSpool);
