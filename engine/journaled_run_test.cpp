// The stash area's size: room for two steps of the move that stashes the most, never
// more than the bound, whatever lengths a patch states.

#include "engine/journaled_run.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(StashArea, HoldsTwoStepsOfTheMoveThatStashesMost) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() - 510;
  struct Case {
    const char* what;
    int64_t longestTarget, largestSelfStash, largestPairStash;
    int64_t expected;
  } cases[] = {
      {"no move stashes", 10 * kKiB * kKiB, 0, 0, 8 * kKiB},
      {"a move by 2688 bytes: two steps of 512 KiB + 2688, the second stashing the shift too",
       10 * kKiB * kKiB, 512 * kKiB, 1024 * kKiB + 2688, 1024 * kKiB + 4 * kKiB},
      {"twice one step's own overlap is more than two steps stash (a move of one step)", 10 * kKiB * kKiB,
       300 * kKiB + 1, 400 * kKiB, 2 * 304 * kKiB},
      {"a short target bounds both", 100 * kKiB, 512 * kKiB, 1024 * kKiB + 2688, 200 * kKiB},
      {"never more than the bound", 10 * kKiB * kKiB, 3 * kKiB * kKiB, 5 * kKiB * kKiB, JournaledRun::kStashSize},
      {"a length near 2^63 (a damaged patch's)", kHuge, 512 * kKiB, 1024 * kKiB, 1024 * kKiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JournaledRun::stashSizeFor(c.longestTarget, c.largestSelfStash, c.largestPairStash), c.expected)
        << c.what;
  }
}

}  // namespace
