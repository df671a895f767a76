// The crash simulator itself, on a script the size of a journaled change: a journal is
// created and made durable, the target changed and synced, the journal removed.

#include "tests/crash_sim.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/run_program.h"

namespace {

using platform::FileAccess;
using platform::FileHandle;
using platform::kNoFile;
using Kind = FileOperation::Kind;

const std::string kTarget = "0123456789";

class CrashSim : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = dir_.file("J");
    target_ = dir_.file("T");
    writeFile(target_, kTarget);
  }

  // create J, write J, sync J, sync folder, write T, start a sync of T, write T, finish
  // that sync, remove J, sync folder; stops at the first failure, as a program would.
  bool script() const {
    const platform::FileOps& ops = CrashRecorder::files();
    FileHandle j = ops.open(toWidePath(journal_), FileAccess::CreateNew);
    if (j == kNoFile) return false;
    bool ok = ops.writeAt(j, "journal", 7, 0) && ops.sync(j);
    ops.close(j);
    if (!ok || !ops.syncFolder(toWidePath(journal_))) return false;
    FileHandle t = ops.open(toWidePath(target_), FileAccess::ReadWrite);
    if (t == kNoFile) return false;
    ok = ops.writeAt(t, "AB", 2, 0);
    if (ok) ops.startSync(t);
    ok = ok && ops.writeAt(t, "WXYZ", 4, 6) && ops.finishSync(t);
    ops.close(t);
    return ok && ops.remove(toWidePath(journal_)) && ops.syncFolder(toWidePath(journal_));
  }

  CrashFiles files(std::optional<std::string> journal, std::string target) const {
    return {{journal_, std::move(journal)}, {target_, std::move(target)}};
  }

  // What is on the disk now.
  CrashFiles onDisk() const {
    return files(fileExists(journal_) ? std::optional<std::string>(readFile(journal_)) : std::nullopt,
                 readFile(target_));
  }

  TempDir dir_;
  std::string journal_, target_;
};

TEST_F(CrashSim, RecordsEachChangeInOrderWithWhatItChanged) {
  CrashRecorder recorder;
  ASSERT_TRUE(script());
  struct Expected {
    Kind kind;
    const std::string& path;
    int64_t position;
    std::string bytes;
  } expected[] = {
      // A sync's position: how many operations it began after.
      {Kind::Create, journal_, 0, ""},     {Kind::Write, journal_, 0, "journal"}, {Kind::Sync, journal_, 2, ""},
      {Kind::SyncFolder, journal_, 0, ""}, {Kind::Write, target_, 0, "AB"},       {Kind::Write, target_, 6, "WXYZ"},
      {Kind::Sync, target_, 5, ""},        {Kind::Remove, journal_, 0, ""},       {Kind::SyncFolder, journal_, 0, ""},
  };
  const std::vector<FileOperation>& log = recorder.operations();
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].kind == expected[i].kind && log[i].path == expected[i].path &&
                log[i].position == expected[i].position && log[i].bytes == expected[i].bytes)
        << i << ": " << describe(log[i]);
  }
  EXPECT_EQ(recorder.initialFiles(), files(std::nullopt, kTarget));
}

TEST_F(CrashSim, EachCutGivesEveryStateAPowerLossCouldLeave) {
  CrashFiles initial;
  std::vector<FileOperation> log;
  {
    CrashRecorder recorder;
    ASSERT_TRUE(script());
    initial = recorder.initialFiles();
    log = recorder.operations();
  }
  const std::nullopt_t none = std::nullopt;
  // After n operations: the states, and why.
  struct Cut {
    size_t n;
    std::vector<CrashFiles> states;
  } cuts[] = {
      {0, {files(none, kTarget)}},
      // The creation is not durable before the folder is synced.
      {1, {files(none, kTarget), files("", kTarget)}},
      // The unsynced write lost, kept or torn (its first half: "jou").
      {2, {files(none, kTarget), files("", kTarget), files("journal", kTarget), files("jou", kTarget)}},
      {3, {files(none, kTarget), files("journal", kTarget)}},
      {4, {files("journal", kTarget)}},
      {5, {files("journal", kTarget), files("journal", "AB23456789"), files("journal", "A123456789")}},
      // Torn: the first write whole, the last one half ("WX"). Out of order: the first
      // write lost, the later one landed.
      {6,
       {files("journal", kTarget), files("journal", "AB2345WXYZ"), files("journal", "AB2345WX89"),
        files("journal", "012345WXYZ")}},
      // The sync began before the second write: that one may still be lost or torn.
      {7, {files("journal", "AB23456789"), files("journal", "AB2345WXYZ"), files("journal", "AB2345WX89")}},
      {8,
       {files("journal", "AB23456789"), files("journal", "AB2345WXYZ"), files("journal", "AB2345WX89"),
        files(none, "AB23456789"), files(none, "AB2345WXYZ"), files(none, "AB2345WX89")}},
      {9, {files(none, "AB23456789"), files(none, "AB2345WXYZ"), files(none, "AB2345WX89")}},
  };
  for (const Cut& cut : cuts) {
    std::vector<CrashState> states = crashStates(initial, log, cut.n);
    std::set<CrashFiles> got;
    std::set<std::string> descriptions;
    std::string listed;
    for (const CrashState& s : states) {
      got.insert(s.files);
      descriptions.insert(s.description);
      listed += "\n  " + s.description;
    }
    EXPECT_EQ(got, std::set<CrashFiles>(cut.states.begin(), cut.states.end())) << "after " << cut.n << ":" << listed;
    EXPECT_EQ(states.size(), got.size()) << "after " << cut.n << ", states given twice:" << listed;
    EXPECT_EQ(descriptions.size(), states.size()) << "after " << cut.n << ", descriptions alike:" << listed;
  }
}

TEST_F(CrashSim, AStopEndsTheRunThereAndItsDiskIsOneOfTheStates) {
  const CrashFiles initial = onDisk();
  for (int n = 0; n <= 9; ++n) {
    writeCrashFiles(initial);
    CrashRecorder recorder(n, ENOSPC);
    bool finished = script();
    SCOPED_TRACE("stop at " + std::to_string(n));
    EXPECT_EQ(finished, n == 9);
    EXPECT_EQ(recorder.stopped(), n < 9);
    EXPECT_EQ(recorder.operations().size(), static_cast<size_t>(n));
    if (n < 9) {
      EXPECT_EQ(platform::lastFileError(), ENOSPC);
      char c;
      EXPECT_EQ(CrashRecorder::files().readAt(0, &c, 1, 0), -1) << "a call after the stop went through";
    }
    std::set<CrashFiles> possible;
    for (const CrashState& s : crashStates(initial, recorder.operations(), recorder.operations().size())) {
      possible.insert(s.files);
    }
    EXPECT_EQ(possible.count(onDisk()), 1u) << "the disk as the run left it is not among the states";
  }
}

TEST_F(CrashSim, AStateIsWrittenOverTheFiles) {
  writeFile(journal_, "old journal");
  writeCrashFiles(files(std::nullopt, "new"));
  EXPECT_EQ(onDisk(), files(std::nullopt, "new"));
  writeCrashFiles(files("j", "shorter"));
  EXPECT_EQ(onDisk(), files("j", "shorter"));
}

}  // namespace
