#include "tools/maker_stages.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kMiB = 1 << 20;

// A cover as the table states it: its policy by the cost of a Move (each policy's own),
// the index's block size, or the suffix array.
struct ExpectedCover {
  int64_t move;
  uint32_t blockSize;
  bool bySuffixes;
};

struct CoversRow {
  const char* what;
  bool compressed;
  uint64_t oldSize, newSize;
  std::vector<ExpectedCover> covers;
};

TEST(MakerStagesTest, CoversTriedFollowTheInputsSizes) {
  const CoversRow rows[] = {
      {"1.0: the literal cover alone", false, kMiB, kMiB, {{25, 16, false}}},
      {"small: every kind", true, kMiB, kMiB, {{12, 16, false}, {40, 16, false}, {40, 8, false}, {12, 0, true}}},
      {"empty OLD: every kind", true, 0, kMiB, {{12, 16, false}, {40, 16, false}, {40, 8, false}, {12, 0, true}}},
      // The index's budget asks for blocks of 14 bytes: the fine cover is coarser, still
      // finer than the others.
      {"40 MiB: a coarser fine cover", true, 40 * kMiB, 40 * kMiB,
       {{12, 16, false}, {40, 16, false}, {40, 14, false}, {12, 0, true}}},
      // Blocks of 20 bytes for all: the fine cover would be the strict one again.
      {"60 MiB: no fine cover", true, 60 * kMiB, 60 * kMiB, {{12, 20, false}, {40, 20, false}, {12, 0, true}}},
      {"64 MiB OLD: still sorted", true, 64 * kMiB, kMiB, {{12, 22, false}, {40, 22, false}, {12, 0, true}}},
      // Past 64 MiB of OLD its suffix array takes more memory than the maker's bound.
      {"past 64 MiB: no suffix array", true, 64 * kMiB + 1, kMiB, {{12, 22, false}, {40, 22, false}}},
  };
  for (const CoversRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<Cover> covers = coversToTry(row.compressed, row.oldSize, row.newSize);
    ASSERT_EQ(covers.size(), row.covers.size());
    for (size_t i = 0; i < covers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(covers[i].policy->move, row.covers[i].move);
      EXPECT_EQ(covers[i].blockSize, row.covers[i].blockSize);
      EXPECT_EQ(covers[i].bySuffixes, row.covers[i].bySuffixes);
    }
  }
}

TEST(MakerStagesTest, DenseFixUpsAreCompressedUpToThirtyTwoTimesTheSparseSpool) {
  struct Row {
    uint64_t sparse, dense;
    bool worth;
  } rows[] = {
      {1000, 1000, true}, {1000, 9500, true}, {1000, 32000, true}, {1000, 32031, true},
      {1000, 32032, false}, {1000, 4'700'000, false}, {0, 31, true}, {0, 32, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(denseWorthCompressing(row.sparse, row.dense), row.worth) << row.sparse << " " << row.dense;
  }
}

}  // namespace
