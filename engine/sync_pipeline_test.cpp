// The sync pipeline's transitions, each row a short script of them with the state after
// each step, a failed sync included.
//   B send a Begin that does not join   J send a joining Begin   R receive the Begin
//   T send the target's sync            S settle the target      D the unsure batches redone
//   a step after '!' fails its first file call, after '@' its second (a joining Begin's
//   receipt syncs the journal, then the target)
// States: I Idle, B BeginPending, T TargetPending, 2 BothPending, U TargetUnsure; a step
// that returns false is followed by 'x'.

#include "engine/sync_pipeline.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/io_faults.h"
#include "tests/run_program.h"

namespace {

char letter(SyncPipeline::State state) {
  switch (state) {
    case SyncPipeline::State::Idle:
      return 'I';
    case SyncPipeline::State::BeginPending:
      return 'B';
    case SyncPipeline::State::TargetPending:
      return 'T';
    case SyncPipeline::State::BothPending:
      return '2';
    case SyncPipeline::State::TargetUnsure:
      return 'U';
  }
  return '?';
}

TEST(SyncPipeline, Transitions) {
  struct Row {
    const char* rule;
    std::string script;
    std::string states;
    std::string unsure;  // the Begins not known durable at the end, by their offsets
  } rows[] = {
      {"a batch: its Begin, then its writes, each made durable", "BRTS", "BITI", ""},
      {"a received Begin counts as not durable until the target's sync", "BRT", "BIT", "100 "},
      {"a joining Begin goes out while the target syncs, and waits for that sync", "BRTJR", "BIT2I", "200 "},
      {"each Begin received after a good target sync starts the unsure ones afresh", "BRTJRTJR", "BIT2IT2I", "300 "},
      {"the journal's sync fails: the batch never began", "B!R", "BIx", ""},
      {"the target's sync fails: the batches since the last good one are unsure", "BRT!S", "BITUx", "100 "},
      {"a joining Begin waits on a failed target sync: it never began either", "BRTJ@R", "BIT2Ux", "100 "},
      {"done again, they are durable", "BRT!SD", "BITUxI", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    TempDir dir;
    writeFile(dir.file("target"), "0123456789");
    FileStream target(IoFaults::files());
    ASSERT_TRUE(target.open(toWidePath(dir.file("target")), platform::FileAccess::ReadWrite));
    Journal journal(IoFaults::files());
    ASSERT_TRUE(journal.create(toWidePath(dir.file("journal")), JournalHeader{}, platform::kNoFile));
    SyncPipeline pipeline(target, journal);
    std::string states;
    int64_t next = 100;
    int failing = 0;  // which call of the next step fails
    for (char step : row.script) {
      if (step == '!' || step == '@') {
        failing = step == '!' ? 1 : 2;
        continue;
      }
      // Nothing is written in between: a step's calls are its syncs.
      IoFaults faults(failing > 0 ? IoFaults::Mode::FailOne : IoFaults::Mode::None, failing);
      failing = 0;
      RunFailure failure;
      int64_t at = 0, end = 0;
      bool ok = true;
      switch (step) {
        case 'B':
        case 'J':
          ok = pipeline.sendBegin(next, next + 50, step == 'J', failure);
          next += 100;
          break;
        case 'R':
          ok = pipeline.receiveBegin(at, end, failure);
          break;
        case 'T':
          ok = pipeline.sendTarget(failure);
          break;
        case 'S':
          ok = pipeline.settleTarget(failure);
          break;
        case 'D':
          pipeline.redone();
          break;
      }
      states += letter(pipeline.state());
      if (!ok) {
        states += 'x';
        EXPECT_TRUE(failure.failed());
      }
    }
    EXPECT_EQ(states, row.states);
    std::string unsure;
    for (int64_t at : pipeline.unsureBegins()) unsure += std::to_string(at) + " ";
    EXPECT_EQ(unsure, row.unsure);
  }
}

}  // namespace
