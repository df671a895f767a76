// The program around its journal and its lock, as a user meets them: a second run while
// one holds the file, journals left behind that are unfinished, damaged or not this
// patch's, a folder where no journal can be made, and the file-size limit.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "engine/journal.h"
#include "tools/patch_writer.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

const std::string kFailedBox = "\xE5\xA4\xB1\xE8\xB4\xA5\n";  // 失败

class JournalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.file("update");
    target_ = dir_.file("target.bin");
    journal_ = target_ + ".selfpatch-journal";
    // Grows a small file to 1 MiB, with a check of the result.
    patched_ = with(std::string("0123456789"), kMiB - 4, "tail");
    ASSERT_TRUE(writePatchedExecutable(SELFPATCH_PROGRAM,
                                       PatchWriter().check(0, patched_).write(false, kMiB - 4, "tail").end().finish(),
                                       exe_));
    writeFile(target_, "0123456789");
  }

  std::string line(const std::string& text) const { return "ERROR: " + text + "\n\n"; }

  TempDir dir_;
  std::string exe_, target_, journal_, patched_;
};

TEST_F(JournalEndToEnd, ASecondRunIsRefusedWhileTheFileIsHeld) {
  platform::FileHandle held = platform::systemFileOps().open(toWidePath(target_), platform::FileAccess::ReadWrite);
  ASSERT_NE(held, platform::kNoFile);
  ASSERT_TRUE(platform::systemFileOps().lock(held));
  ProgramResult refused = runProgram(exe_, {target_});
  platform::systemFileOps().close(held);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, line(target_ + " is in use by another process") +
                             line("close the program that uses " + target_ + ", then run the update again"));
  EXPECT_EQ(refused.err, kFailedBox);
  EXPECT_EQ(readFile(target_), "0123456789");
  EXPECT_FALSE(fileExists(journal_));

  ProgramResult after = runProgram(exe_, {target_});
  EXPECT_EQ(after.exitCode, 0) << after.out;
  EXPECT_TRUE(readFile(target_) == patched_);
}

TEST_F(JournalEndToEnd, JournalsLeftBehind) {
  // A journal of another patch for this very file: its header names another patch.
  auto foreign = [this] {
    platform::FileHandle file = platform::systemFileOps().open(toWidePath(target_), platform::FileAccess::ReadWrite);
    JournalHeader header;
    platform::systemFileOps().identity(file, header.targetIdentity);
    platform::systemFileOps().close(file);
    header.originalLength = 10;
    header.stashSize = 4096;
    Journal journal(platform::systemFileOps());
    ASSERT_TRUE(journal.create(toWidePath(journal_), header, platform::kNoFile));
    ASSERT_TRUE(journal.appendData(0, reinterpret_cast<const uint8_t*>("XY"), 2));
    ASSERT_TRUE(journal.close());
  };
  struct Case {
    const char* name;
    std::function<void()> leave;  // puts the journal in place
    int exitCode;
    std::string out;  // {target} and {journal} stand for the paths
    bool journalStays;
  } cases[] = {
      // Cut off before its header was whole, so before the file could change.
      {"unfinished journal", [this] { writeFile(journal_, "3PSJ"); }, 0, "", false},
      {"damaged journal", [this] { writeFile(journal_, std::string(4096, 'x')); }, 1,
       "ERROR: journal {journal} is damaged; it and {target} were left as they are\n\n", true},
      {"journal of another patch", foreign, 1,
       "ERROR: journal {journal} belongs to another file or patch; it and {target} were left as they are\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(target_, "0123456789");
    std::remove(journal_.c_str());
    c.leave();
    const std::string journalBefore = readFile(journal_);
    ProgramResult result = runProgram(exe_, {target_});
    EXPECT_EQ(result.exitCode, c.exitCode);
    std::string out = c.out;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{journal}", journal_}, {"{target}", target_}}) {
      for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), value);
    }
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(fileExists(journal_), c.journalStays);
    if (c.journalStays) {
      EXPECT_EQ(readFile(journal_), journalBefore);
      EXPECT_EQ(readFile(target_), "0123456789");
    } else {
      EXPECT_TRUE(readFile(target_) == patched_);
    }
  }
}

TEST_F(JournalEndToEnd, NoJournalCanBeMadeInTheFolder) {
  // Root may write into a folder without write permission, but not into an immutable one.
  const std::string folder = dir_.file("locked");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string target = folder + "/target.bin";
  writeFile(target, "0123456789");
  if (std::system(("chattr +i '" + folder + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  ProgramResult result = runProgram(exe_, {target});
  std::system(("chattr -i '" + folder + "'").c_str());
  EXPECT_EQ(result.exitCode, 1);
  // Named by the folder the user knows, with what to do.
  EXPECT_EQ(result.out, line("the update cannot create its journal in the folder " + folder) +
                            line("Operation not permitted") +
                            line("run the update as a user who may change files in " + folder +
                                 " (on Windows: as administrator)"));
  EXPECT_EQ(readFile(target), "0123456789");
}

// A name the file system takes, to which the journal's suffix adds too much: the line
// names the file the user gave and says what to do, not the journal's name.
TEST_F(JournalEndToEnd, ANameTooLongForTheJournalIsToldOfTheFile) {
  const std::string target = dir_.file(std::string(245, 'n'));
  writeFile(target, "0123456789");
  ProgramResult result = runProgram(exe_, {target});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, line("the update cannot create its journal beside " + target +
                             ": the file's name, with \".selfpatch-journal\" added, is longer than the file system "
                             "allows") +
                            line("give " + target + " a shorter name, run the update, then give it its name back"));
  EXPECT_EQ(readFile(target), "0123456789");
}

TEST_F(JournalEndToEnd, TheFileSizeLimitIsAWriteErrorAndUndone) {
  // 256 KiB: the journal fits, the file's growth to 1 MiB does not.
  ProgramResult result = runProgram("/bin/sh", {"-c", "ulimit -f 512; exec \"$0\" \"$1\"", exe_, target_});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, line("write file " + target_ + " failed") + line("File too large") +
                            line(target_ + " was restored to its original content"));
  EXPECT_EQ(readFile(target_), "0123456789");
  EXPECT_FALSE(fileExists(journal_));
}

}  // namespace
