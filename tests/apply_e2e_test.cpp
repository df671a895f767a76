// Runs the built program on target files, each row a copy of it with a patch appended.

#include <gtest/gtest.h>

#include "tools/patch_writer.h"
#include "tests/apply_rows.h"
#include "tests/end_to_end.h"
#include "tests/run_program.h"

namespace {

const std::string kDoneBox = "\xE5\xAE\x8C\xE6\x88\x90\n";    // 完成
const std::string kFailedBox = "\xE5\xA4\xB1\xE8\xB4\xA5\n";  // 失败

TEST(ApplyEndToEnd, Table) {
  const std::string program = readFile(SELFPATCH_PROGRAM);
  ASSERT_FALSE(program.empty());
  for (const Row& row : applyRows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string exe = dir.file("patched");
    const std::string target = dir.file(row.targetName);
    ASSERT_TRUE(prepareRow(row, SELFPATCH_PROGRAM, exe, target));

    const Substitutions values = {{"{target}", target}, {"{exe}", exe}};
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(substitute(a, values));
    // A locale whose character set is UTF-8, as a user's would be.
    ProgramResult result = runProgram(exe, args, {"LC_ALL=C.UTF-8"});

    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, substitute(row.out, values));
    EXPECT_EQ(result.err, (row.caption.empty() ? "" : row.caption + ": ") + (row.exitCode == 0 ? kDoneBox : kFailedBox));
    expectTargetAfter(row, target);
  }
}

TEST(ApplyEndToEnd, RunningTwiceReportsAlreadyPatched) {
  TempDir dir;
  const std::string exe = dir.file("patched");
  const std::string target = dir.file("t");
  writeFile(target, "version one");
  ASSERT_TRUE(writePatchedExecutable(
      SELFPATCH_PROGRAM, PatchWriter().check(0, "version two").write(false, 8, "two").end().finish(), exe));
  ProgramResult first = runProgram(exe, {target});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "");
  ProgramResult second = runProgram(exe, {target});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "ERROR: " + target + " was already patched\n\n");
  EXPECT_EQ(readFile(target), "version two");
}

}  // namespace
