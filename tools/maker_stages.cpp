#include "tools/maker_stages.h"

#include "tools/block_index.h"

namespace {

constexpr uint64_t kIndexBaseBudget = 32ull << 20;
constexpr uint64_t kIndexShareDivisor = 25;  // 4% of OLD + NEW

// Which cover gives the smallest 2.0 patch depends on the file, so the maker makes one
// of each and keeps the smallest. Over the 21 pairs of bench/corpus_bench.sh each won
// somewhere: the first on libc and the Go and Rust binaries' neighbours, the second on
// libcrypto, ICU data and most containers, the third on text and small data files, the
// suffix array on 11 of the 21, docker's Go binary by a quarter and rsvg-convert by 16%.
constexpr Cover kDifferenceCovers[] = {
    {&kDifferenceFixes, BlockIndex::kMinBlockSize},
    {&kStrictDifferenceFixes, BlockIndex::kMinBlockSize},
    {&kStrictDifferenceFixes, BlockIndex::kFineBlockSize},
    {&kDifferenceFixes, 0, true},
};
constexpr Cover kLiteralCover{&kLiteralFixes, BlockIndex::kMinBlockSize};

// Dense fix-ups bridge the equal bytes between a region's differences, which makes their
// spool longer than the sparse one's: 3.6 to 9.5 times over pairs of our own builds,
// where either may come out smaller once compressed (dense by 6% on postgres). Where a
// change falls in every 64 KiB of a 1 GiB pair, they bridge nearly all of it, a spool
// 4,700 times the sparse one's and 79% larger estimated, whose estimate and compression
// took most of the maker's time (200 of 245 s). Past this many times the sparse spool,
// dense fix-ups are neither estimated nor compressed.
constexpr uint64_t kDenseSpoolMaxRatio = 32;

}  // namespace

uint64_t indexBudgetFor(uint64_t oldSize, uint64_t newSize) {
  return kIndexBaseBudget + (oldSize + newSize) / kIndexShareDivisor;
}

std::vector<Cover> coversToTry(bool compressed, uint64_t oldSize, uint64_t newSize) {
  const uint64_t budget = indexBudgetFor(oldSize, newSize);
  auto sized = [&](Cover cover) {
    if (!cover.bySuffixes) cover.blockSize = BlockIndex::blockSizeFor(oldSize, budget, cover.smallestBlock);
    return cover;
  };
  std::vector<Cover> covers;
  if (!compressed) {
    covers.push_back(sized(kLiteralCover));
    return covers;
  }
  for (const Cover& kind : kDifferenceCovers) {
    const Cover cover = sized(kind);
    if (cover.bySuffixes && oldSize > kSuffixArrayMaxOld) continue;
    // Past the size where the index's budget asks for larger blocks, a finer cover is
    // the one before it again.
    if (!covers.empty() && !cover.bySuffixes && cover.policy == covers.back().policy &&
        cover.blockSize == covers.back().blockSize) {
      continue;
    }
    covers.push_back(cover);
  }
  return covers;
}

bool denseWorthCompressing(uint64_t sparseSpool, uint64_t denseSpool) {
  return denseSpool / kDenseSpoolMaxRatio <= sparseSpool;
}
