// The fuzzer's model must agree with the end-to-end table, which the program passes.

#include "fuzz/apply_model.h"

#include <gtest/gtest.h>

#include "tests/apply_rows.h"

TEST(ApplyModel, AgreesWithTheEndToEndTable) {
  int compared = 0;
  for (const Row& row : applyRows()) {
    if (!row.createTarget || row.args != std::vector<std::string>{"{target}"}) continue;  // command-line rows
    SCOPED_TRACE(row.name);
    ModelOutcome m = modelApply(row.patch, row.before, "{target}", "{exe}", ~0ull);
    if (!m.commandsModelled) {
      // A compressed patch on its original: only that success means the stated state.
      const std::string digest = m.xxh3 ? xxh3Of(row.after) : sha256Of(row.after);
      EXPECT_TRUE(row.exitCode != 0 || (row.after.size() == m.patchedLength && digest == m.patchedDigest));
      continue;
    }
    EXPECT_EQ(m.result, row.exitCode == 0);
    EXPECT_EQ(m.out, row.out);
    ASSERT_TRUE(m.outcomeKnown);
    EXPECT_TRUE(m.content == row.after) << "the target's content differs";
    ++compared;
  }
  EXPECT_GT(compared, 50);
}
