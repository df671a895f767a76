#pragma once

// The rules that cut a journaled run's steps into batches. A batch's steps run together
// between two syncs, and a batch cut off halfway by a crash is run again from its start;
// so each step is admitted to the batch being planned only if running the batch again
// after any part of it reached the disk still gives the same result:
//
//   1. A batch's steps write disjoint bytes, except small steps over bytes that one copy
//      of the batch placed, one after another (the fix-ups that follow a move): their
//      undo is what the copy placed, and done again they follow the copy done again.
//   2. A step that overwrites bytes the batch reads (an earlier copy's source, or its own
//      source for a move by less than the step) stashes them, unless its own undo holds
//      them; the stash must fit the stash area. A move stashes the part of its own source
//      it overwrites.
//   3. A length change is a batch of its own; what it cuts off counts as written.
//   4. A batch holds at most kMaxBatchSteps steps and kMaxRanges ranges in each list.
//   5. A batch may join the batches since the target's last sync (skip the sync between
//      them) only when it stashes nothing, writes nothing they read, and writes none of
//      the fingerprint windows of the group's first batch.
//
// The planner only decides; reading and journaling the bytes is the run's (JournaledRun).

#include <array>
#include <cstdint>
#include <map>

#include "engine/fingerprint.h"
#include "engine/interval_set.h"
#include "engine/journal.h"
#include "engine/patch_steps.h"

class BatchPlanner {
 public:
  // Bounds on one batch, so that its bookkeeping stays small whatever the patch (its
  // steps, 32 bytes each, and two range lists: under 3 MiB together). Each batch costs
  // one or two syncs, so they are no smaller: half these cut a 26 MB executable's patch
  // into 90 batches instead of 63 (127 syncs instead of 100).
  static constexpr int64_t kMaxBatchSteps = 32768;
  static constexpr size_t kMaxRanges = 32768;

  explicit BatchPlanner(int64_t stashSize) : stashSize_(stashSize) {}

  // Empties the lists for a new batch.
  void startBatch();
  // Adds `step` to the batch `begin` describes (its stepCount is the step's index),
  // with its stash extents; false when the step must start a new batch instead.
  // `saved`: what the step's own undo records keep of what it overwrites (nothing for
  // an undo step).
  [[nodiscard]] bool admit(const Step& step, const std::array<ByteRange, 2>& saved, BatchBegin& begin);
  // For the step admitted last, when it is over a copy's bytes: where the target holds,
  // before the batch, the bytes it will find. -1 for any other step.
  int64_t overCopyFound() const { return overCopyFound_; }
  const IntervalSet& written() const { return written_; }

  // Rule 5, for the planned batch `begin`, when the target's sync after the batches
  // before is still pending.
  bool mayJoin(const BatchBegin& begin) const;
  // The planned batch has begun: it starts a group (its fingerprint is the group's) or
  // joins the one before. Its lists become the waiting batch's (see placedBefore), and
  // the lists the next batch starts from.
  void began(const BatchBegin& begin);

  // What the batch that began last writes.
  const IntervalSet& waitingWritten() const { return waitingWritten_; }
  // Where the target holds now, before the waiting batch runs, what it holds at
  // [position, position + length) once that batch has run: where a copy of the batch
  // reads the bytes it places there, when it places all of them and no step of the
  // batch changes them after it. -1 when there is no such place.
  int64_t placedBefore(int64_t position, int64_t length) const;

 private:
  // Where a copy that read nothing the batch had written put its bytes, by the start of
  // its destination: the range, the copy's source, and where the steps over them, taken
  // in ascending order, have changed them up to.
  struct Placed {
    int64_t start;
    int64_t end;
    int64_t source;
    int64_t changedTo;
  };

  [[nodiscard]] bool admitStashing(const Step& step, const std::array<ByteRange, 2>& saved, BatchBegin& begin);
  [[nodiscard]] bool admitOverCopy(const Step& step);

  int64_t stashSize_;
  IntervalSet written_;
  IntervalSet read_;
  std::map<int64_t, Placed> copiedTo_;
  Placed* lastPlaced_ = nullptr;  // the one the step admitted over a copy's bytes last changed
  int64_t overCopyFound_ = -1;
  IntervalSet groupRead_;   // what the batches since the target's last sync read
  Fingerprint groupPrint_;  // the fingerprint of their first batch
  IntervalSet waitingWritten_;
  std::map<int64_t, Placed> waitingCopiedTo_;
};
