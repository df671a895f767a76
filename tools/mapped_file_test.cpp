#include "tools/mapped_file.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;

// The watch must look again before pages mapped at the fastest growth seen could fill the
// headroom under the ceiling, and neither spin nor sleep past a few milliseconds.
TEST(ResidentBudget, WatchLooksAgainBeforeTheHeadroomCanFill) {
  constexpr uint64_t MiB = 1ull << 20, ceiling = 126 * MiB;
  struct Row {
    uint64_t resident;
    microseconds pause;
  };
  EXPECT_EQ(ResidentBudget::pauseBefore(0, 1024 * MiB), ResidentBudget::kLongestPause);  // 1 GiB free
  const Row rows[] = {
      {0, microseconds(2016)},                              // 126 MiB free: about 2 ms
      {ceiling - 64 * MiB, microseconds(1024)},             // 64 MiB free: about a millisecond
      {ceiling - 16 * MiB, microseconds(256)},              // 16 MiB free
      {ceiling - 1 * MiB, ResidentBudget::kShortestPause},  // almost full: the shortest
      {ceiling, ResidentBudget::kShortestPause},
      {ceiling + 100 * MiB, ResidentBudget::kShortestPause},  // over: released, looks again soon
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResidentBudget::pauseBefore(row.resident, ceiling), row.pause) << row.resident / MiB << " MiB";
  }
}

}  // namespace
