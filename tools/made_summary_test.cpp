#include "tools/made_summary.h"

#include <gtest/gtest.h>

namespace {

TEST(MadeSummary, GivesThePatchItsShareOfNew) {
  struct Row {
    MadeSizes sizes;
    std::string line;
  };
  const std::vector<Row> rows = {
      {{397938, 385593, 1000000}, "made u: patch 12,345 bytes, 1.23% of NEW (1,000,000 bytes); program 385,593 bytes"},
      {{999, 0, 999}, "made u: patch 999 bytes, 100.00% of NEW (999 bytes)"},
      {{1000 + 1234567890, 1000, 100}, "made u: patch 1,234,567,890 bytes, 1234567890.00% of NEW (100 bytes); program 1,000 bytes"},
      {{385600, 385593, 0}, "made u: patch 7 bytes, NEW is empty; program 385,593 bytes"},
      {{98, 0, 123456789012}, "made u: patch 98 bytes, 0.00% of NEW (123,456,789,012 bytes)"},
  };
  for (const Row& row : rows) EXPECT_EQ(madeSummary("u", row.sizes), row.line);
}

}  // namespace
