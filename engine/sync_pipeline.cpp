#include "engine/sync_pipeline.h"

#include "common/check.h"

SyncPipeline::State SyncPipeline::state() const {
  if (unsure_) return State::TargetUnsure;
  if (beginPending()) return targetSyncing_ ? State::BothPending : State::BeginPending;
  return targetSyncing_ ? State::TargetPending : State::Idle;
}

bool SyncPipeline::sendBegin(int64_t at, int64_t end, bool joins, RunFailure& failure) {
  SELFPATCH_ASSERT(!beginPending());
  // The stash area is free only once the batches that used it are durable.
  SELFPATCH_ASSERT(joins || state() == State::Idle);
  if (!journal_.startSync()) {
    failure = RunFailure::journal(IoStatus::WriteFailed, journal_.error());
    return false;
  }
  beginAt_ = at;
  beginEnd_ = end;
  beginJoins_ = joins;
  return true;
}

bool SyncPipeline::receiveBegin(int64_t& at, int64_t& end, RunFailure& failure) {
  SELFPATCH_ASSERT(beginPending());
  at = beginAt_;
  end = beginEnd_;
  dropBegin();
  if (!journal_.finishSync()) {
    failure = RunFailure::journal(IoStatus::WriteFailed, journal_.error());
    return false;
  }
  if (beginJoins_ && !settleTarget(failure)) return false;
  if (!beginJoins_) undurable_.clear();
  undurable_.push_back(at);
  return true;
}

bool SyncPipeline::sendTarget(RunFailure& failure) {
  SELFPATCH_ASSERT(!beginPending() && !targetSyncing_);
  if (!target_.startSync()) {
    failure = RunFailure::target(IoStatus::WriteFailed, target_.error());
    return false;
  }
  targetSyncing_ = true;
  return true;
}

bool SyncPipeline::settleTarget(RunFailure& failure) {
  // A batch whose Begin may not be durable yet has not run: nothing of it to wait for.
  SELFPATCH_ASSERT(!beginPending());
  if (!targetSyncing_) return true;
  targetSyncing_ = false;
  if (target_.finishSync()) {
    undurable_.clear();
    return true;
  }
  // What of those batches reached the disk is not known now, whatever a later sync says.
  unsure_ = true;
  failure = RunFailure::target(IoStatus::WriteFailed, target_.error());
  return false;
}

void SyncPipeline::redone() {
  SELFPATCH_ASSERT(!beginPending() && !targetSyncing_);
  undurable_.clear();
  unsure_ = false;
}
