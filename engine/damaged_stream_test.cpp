// In-process runs of the applier on a plain patch with one byte of its stream damaged.
// A plain patch states no original, and its result is held only to its leading Checks:
// damage that does away with them must be found in the walk before the first change,
// or the run reports success for whatever the damaged commands made.

#include <gtest/gtest.h>

#include "engine/patch_applier.h"
#include "shell/console_lines.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/patch_writer.h"

namespace {

struct Outcome {
  bool result = false;
  std::string out;
  std::string content;
  bool journalLeft = false;
};

Outcome applyPatch(const std::string& patch, const std::string& before) {
  TempDir dir;
  const std::string target = dir.file("target"), source = dir.file("source");
  writeFile(target, before);
  writeFile(source, "host" + patch);
  PatchApplier applier(platform::systemFileOps(), consoleLines());
  applier.setTargetPath(toWidePath(target));
  applier.setPatchSourcePath(toWidePath(source));
  Outcome run;
  ::testing::internal::CaptureStdout();
  run.result = applier.apply();
  run.out = ::testing::internal::GetCapturedStdout();
  run.content = readFile(target);
  run.journalLeft = fileExists(target + ".selfpatch-journal");
  return run;
}

// The leading Check's opcode set to every byte value, on the file the patch was made
// for. The patch is laid out as the maker's: one Check over the whole of NEW, then a
// Resize, a Move and absolute and relative Writes. As End, or as a Write whose operands
// take the Check's zero bytes, the opcode ends the stream early; as another command it
// reads the rest of the Check as commands of its own. Whatever it becomes, the run
// never reports success for a file that is not NEW, and a refusal leaves the file as it
// was, with no journal.
TEST(DamagedStream, ALeadingCheckWithAnyOtherOpcodeNeverPassesForAnotherFile) {
  const std::string original = pattern(4096);
  const std::string inserted = pattern(100, 7);
  std::string patched = original;
  patched.resize(4196, '\0');
  patched = with(with(moved(patched, 1000, 1100, 3096), 1000, inserted), 1600, "xyz");
  const std::string patch = PatchWriter()
                                .check(0, patched)
                                .resize(patched.size())
                                .move(1000, 1100, 3096)
                                .write(false, 1000, inserted)
                                .write(true, 500, "xyz")
                                .end()
                                .finish();
  int refused = 0;
  for (int op = 0; op < 256; ++op) {
    SCOPED_TRACE(testing::Message() << "opcode " << std::hex << op);
    std::string damaged = patch;
    damaged[kHeaderSize] = static_cast<char>(op);
    Outcome run = applyPatch(damaged, original);
    EXPECT_FALSE(run.journalLeft);
    if (run.result) {
      EXPECT_TRUE(run.content == patched) << "success reported for a file that is not the patched one\n" << run.out;
    } else {
      EXPECT_TRUE(run.content == original) << "refused, and the file changed\n" << run.out;
      ++refused;
    }
    // The patch as it was made applies.
    if (op == Check) {
      EXPECT_TRUE(run.result && run.content == patched) << run.out;
    }
  }
  EXPECT_EQ(refused, 255);
}

}  // namespace
