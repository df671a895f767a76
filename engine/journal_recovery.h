#pragma once

// Taking up a journal that an interrupted run left behind: the one path by which a
// journal is replayed (the "hot journal" of a rollback journal), run before anything
// else once the journal is known to be this patch's and this file's (PatchApplier).
//
// A crash leaves at most one group of batches incomplete on the disk: the last, whose
// first batch's Begin does not join the one before. Recovery
//   1. walks the log and finds that group's Begins;
//   2. proves the file is one this journal could have left: where no batch of the group
//      writes, the target still holds what the group's fingerprint says (otherwise it
//      was changed since, by hand or by another program, and is left as it is, the
//      journal kept);
//   3. finds where the group's first stash is: in the stash area, in the target (its
//      Begin never became durable, or the area was refilled from there), or in neither
//      (the group is whole on the disk, and a later batch's stash took the area): then
//      the group is not done again, only stepped over;
//   4. checks everything the redo takes from the journal before it changes anything: each
//      later Begin's stash, and that each batch's undo records lead to its Begin;
//   5. cuts the log after the group's last Begin, does the group's batches again in
//      order, and hands on to the run: forward to the end of the patch, or, when the last
//      Begin is a rollback's, undoing to the original.
// Whatever fails before step 5 leaves the target and the journal as they were; once a
// batch is done again, a failure leaves the journal for the next run to go on from.

#include "engine/file_state.h"
#include "engine/journal.h"
#include "engine/journaled_run.h"
#include "engine/patch_steps.h"
#include "engine/run_failure.h"
#include "engine/target_operations.h"

// What a journal found beside the target is to this run, before anything of it is used:
//   Stale     the target is the original the journal recorded, or already patched: the
//             journal has nothing more to do, whatever it says, and goes
//   Mismatch  another patch's, another file's, or with numbers no run writes: it and the
//             target are left as they are
//   TakeUp    this patch's and this file's: recovery takes it up
// `found` is its header, `expected` this run's (the patch's digest, the target's identity).
// `state` is the target's by the journal's original and the patch's patched state; it
// is asked only of a journal of this patch (another patch's original tells nothing of
// this one), so the caller examines the target only when journalOfThisPatch.
enum class FoundJournal { TakeUp, Stale, Mismatch };
bool journalOfThisPatch(const JournalHeader& found, const JournalHeader& expected);
FoundJournal judgeFoundJournal(const JournalHeader& found, const JournalHeader& expected, TargetState state);

class JournalRecovery {
 public:
  JournalRecovery(JournaledRun& run, Journal& journal, TargetOperations& target, PatchSteps& steps)
      : run_(run), journal_(journal), target_(target), steps_(steps) {}

  // Done when no batch had begun (`began` false: the target never changed); Failed, with
  // the target unchanged, when the journal is damaged, cannot be read, or the file was
  // changed since (the run's failure() tells which); otherwise the run's outcome, with
  // `phase` the last Begin's.
  JournaledRun::Outcome recover(bool& began, BatchPhase& phase);

 private:
  JournaledRun::Outcome takeUp(bool& began, BatchPhase& phase);
  // Whether the log may end at `at`, where no whole record is, as a crash leaves it
  // (`torn`), or was damaged there with more of it behind; false when it cannot be read.
  [[nodiscard]] bool endIsTorn(int64_t at, bool& torn);
  // Goes on after the group whose last Begin is at `lastOffset`, without doing it again.
  JournaledRun::Outcome goOnAfter(int64_t lastOffset, bool& began, BatchPhase& phase);
  // The run takes up from the Begin record `last`, and the log is cut after it.
  [[nodiscard]] bool goOnFrom(const JournalRecord& last, bool& began, BatchPhase& phase);
  bool fail(const RunFailure& failure) {
    failure_ = failure;
    return false;
  }

  JournaledRun& run_;
  Journal& journal_;
  TargetOperations& target_;
  PatchSteps& steps_;
  RunFailure failure_;  // what made recovery itself fail, handed to the run at the end
};
