#pragma once

// The two syncs of every forward batch, overlapped with the planning of the next one.
// A batch's Begin (with its undo and stash) must be durable before the batch writes, and
// the batch's writes before the next batch's stash takes the area's place; instead of
// waiting at each, the run starts each sync and goes on planning, and this pipeline
// keeps what is on its way to the disk:
//
//   state              the journal's sync     the target's sync     a batch waits
//   Idle               -                      -                     -
//   BeginPending       of a Begin             -                     the Begin's
//   TargetPending      -                      of the batches run    -
//   BothPending        of a joining Begin     of the batches run    the Begin's
//   TargetUnsure       -                      failed                -
//
//   Idle          --sendBegin-->      BeginPending
//   TargetPending --sendBegin-->      BothPending      (a joining batch only)
//   BeginPending  --receiveBegin-->   Idle             (then the run runs the batch,
//   BothPending   --receiveBegin-->   Idle              and sendTarget)
//   Idle          --sendTarget-->     TargetPending
//   TargetPending --settleTarget-->   Idle, or TargetUnsure when the sync failed
//   TargetUnsure  --redone-->         Idle             (the run did those batches again
//                                                       from the journal, and synced)
//
// A joining batch's receiveBegin waits for the target's sync too: nothing writes the
// target while a sync of it runs. Invariants, checked at each transition: at most one
// Begin is in flight; no target sync is started while one runs; the target is settled
// before a Begin that does not join is sent (so that the stash area is free).

#include <cstdint>
#include <vector>

#include "engine/file_stream.h"
#include "engine/journal.h"
#include "engine/run_failure.h"

class SyncPipeline {
 public:
  enum class State { Idle, BeginPending, TargetPending, BothPending, TargetUnsure };

  SyncPipeline(FileStream& target, Journal& journal) : target_(target), journal_(journal) {}

  State state() const;

  // The Begin of batch at [at, end) of the log is written: starts making it durable. A
  // Begin that does not join needs the target settled first.
  [[nodiscard]] bool sendBegin(int64_t at, int64_t end, bool joins, RunFailure& failure);
  bool beginPending() const { return beginAt_ >= 0; }
  // Whether the Begin's sync still runs, so that receiveBegin would wait.
  bool beginSyncRunning() const { return journal_.syncRunning(); }
  // Waits for the Begin to be durable, and for a joining one the target's sync before it;
  // false when either failed: the batch never began. On success `at` and `end` are where
  // the Begin lies, and it counts among the Begins not known durable until the target's
  // next good sync.
  [[nodiscard]] bool receiveBegin(int64_t& at, int64_t& end, RunFailure& failure);
  // The batch whose Begin was received last ran: starts making its writes durable.
  [[nodiscard]] bool sendTarget(RunFailure& failure);
  // Waits for the target's sync, if one runs. False when it failed: then what of the
  // batches since the last good sync is on the disk is not known (TargetUnsure).
  [[nodiscard]] bool settleTarget(RunFailure& failure);
  bool targetUnsure() const { return unsure_; }
  // The Begins of the batches run since the target's last good sync, in order.
  const std::vector<int64_t>& unsureBegins() const { return undurable_; }
  // Those batches were done again and made durable.
  void redone();

 private:
  void dropBegin() { beginAt_ = beginEnd_ = -1; }

  FileStream& target_;
  Journal& journal_;
  int64_t beginAt_ = -1;  // the Begin in flight, -1 when none
  int64_t beginEnd_ = -1;
  bool beginJoins_ = false;
  bool targetSyncing_ = false;
  bool unsure_ = false;
  std::vector<int64_t> undurable_;
};
