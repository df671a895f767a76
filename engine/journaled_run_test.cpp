// The journaled run's order, held by its state: a fault planted in that order (a step
// of the run skipped) is caught where it happens, in the build with checks on.

#include "engine/journaled_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/command_reader.h"
#include "tests/run_program.h"
#include "tools/patch_writer.h"

// Drives the run's own steps one by one, as runForward does, so that a test can leave
// one out.
struct JournaledRunProbe {
  // Plans the first batch and sends its Begin: the batch waits for the Begin's sync.
  static bool beginFirstBatch(JournaledRun& run, int64_t length) {
    JournaledRun::Planned& planned = run.plans_[0];
    planned.clear();
    if (!run.steps_.start(PatchSteps::first(0, 0)) || !run.planForward(planned, 0, length)) return false;
    planned.begin.joined = false;
    int64_t beginAt = run.journal_.end();
    return run.stash_.write(planned.begin, planned.begin.stashChecksum, run.failure_) &&
           run.takeFingerprint(planned.begin, IntervalSet{}) && run.journal_.appendBegin(planned.begin) &&
           run.sendBegin(planned, beginAt, false);
  }
  // Runs the batch the way catchUp does, after the Begin is durable.
  static bool catchUp(JournaledRun& run) { return run.catchUp(); }
  // The planted fault: runs the batch without waiting for its Begin to be durable.
  static bool runUnsynced(JournaledRun& run) {
    int64_t failedStep = 0;
    return run.runBatch(run.plans_[0].begin, JournaledRun::PlannedBatch{run.plans_[0]}, failedStep);
  }
};

namespace {

constexpr int64_t kStashSize = 8192;

// A target of `original`, a journal beside it and a patch of one Write over it.
struct OneWrite {
  explicit OneWrite(const std::string& original) {
    writeFile(dir.file("target"), original);
    JournalHeader header;
    header.stashSize = kStashSize;
    header.originalLength = static_cast<int64_t>(original.size());
    ready = stream.open(toWidePath(dir.file("stream")), platform::FileAccess::Read) &&
            file.open(toWidePath(dir.file("target")), platform::FileAccess::ReadWrite) &&
            journal.create(toWidePath(dir.file("journal")), header, platform::kNoFile) && run.prepare();
  }
  // Writes the patch's commands; their length.
  static int64_t writeCommands(const TempDir& dir) {
    PatchWriter writer(2, 0, 0);
    writer.write(false, 10, "patched");
    writer.end();
    const std::string commands = writer.takeStream();
    writeFile(dir.file("stream"), commands);
    return static_cast<int64_t>(commands.size());
  }
  TempDir dir;
  int64_t end = writeCommands(dir);
  FileStream stream{platform::systemFileOps()};
  FileStream file{platform::systemFileOps()};
  TargetOperations target{file};
  Journal journal{platform::systemFileOps()};
  CommandReader reader{stream, 0, end};
  std::vector<uint8_t> literal = std::vector<uint8_t>(kMaxLiteralSize);
  PatchSteps steps{reader, literal.data()};
  JournaledRun run{target, journal, steps, 100, kStashSize};
  bool ready = false;
};

TEST(JournaledRun, RunsABatchOnlyOnceItsBeginIsDurable) {
  const std::string original(100, 'o');
  {
    OneWrite s(original);
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(JournaledRunProbe::beginFirstBatch(s.run, 100));
    EXPECT_EQ(s.run.state(), JournaledRun::State::BeginPending);
    EXPECT_TRUE(JournaledRunProbe::catchUp(s.run));
    EXPECT_EQ(s.run.state(), JournaledRun::State::TargetSyncPending);
    EXPECT_EQ(s.run.settle(), JournaledRun::Outcome::Done);
    EXPECT_EQ(s.run.state(), JournaledRun::State::Settled);
  }
#if SELFPATCH_CHECKS
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OneWrite s(original);
        if (s.ready && JournaledRunProbe::beginFirstBatch(s.run, 100)) (void)JournaledRunProbe::runUnsynced(s.run);
      },
      "state_ == State::BatchRunning");
#else
  GTEST_SKIP() << "the run's states are checked only with SELFPATCH_CHECKS";
#endif
}

}  // namespace
