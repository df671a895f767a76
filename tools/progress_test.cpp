/*
 * Checks the rate and duration formatters against exact strings, including values at their
 * rounding and unit boundaries.
 */
#include "tools/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(Progress, FormatsRatesAndDurations) {
  struct Rate {
    double bytesPerSecond;
    std::string text;
  };
  for (const Rate& row : std::vector<Rate>{{0, "0.0 B/s"}, {999, "999.0 B/s"}, {1500, "1.5 kB/s"},
                                           {2.5e6, "2.5 MB/s"}, {3e9, "3.0 GB/s"}, {4e12, "4000.0 GB/s"}}) {
    EXPECT_EQ(formatRate(row.bytesPerSecond), row.text) << row.bytesPerSecond;
  }
  struct Duration {
    double seconds;
    std::string text;
  };
  // A negative time is clamped to zero, and 3599 and 3600 lie on either side of the switch to an
  // hours field.
  for (const Duration& row : std::vector<Duration>{{-1, "0:00"}, {0.4, "0:00"}, {59.6, "1:00"}, {65, "1:05"},
                                                   {3599, "59:59"}, {3600, "1:00:00"}, {7384, "2:03:04"}}) {
    EXPECT_EQ(formatDuration(row.seconds), row.text) << row.seconds;
  }
}

}  // namespace
