#include "engine/journaled_run.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/check.h"
#include "engine/lzma_source.h"
#include "platform/file.h"

namespace {

// How often the planning asks whether the journal's sync before it has ended.
constexpr int64_t kStepsPerPoll = 64;
// A batch is run by walking its commands again from its first: it spans no more of the
// command stream than a compressed stream's decoder keeps behind it, with room for its
// last command and the one read after it, so that going back never means decoding from
// the start.
constexpr int64_t kMaxBatchStream = static_cast<int64_t>(LzmaSource::kHistorySize) - 2 * (kMaxLiteralSize + 1024);
// The most Write and Add bytes a planned batch keeps for running it: a batch of
// kMaxBatchSteps Adds of a few bytes each fits.
constexpr size_t kMaxKeptLiterals = 256 * 1024;
static_assert(kMaxKeptLiterals + kMaxUndoPieceBytes <= kChunkSize, "kept bytes and pieces share one buffer");

}  // namespace

JournaledRun::JournaledRun(TargetOperations& target, Journal& journal, PatchSteps& steps, int64_t originalLength,
                           int64_t stashSize)
    : target_(target),
      journal_(journal),
      steps_(steps),
      originalLength_(originalLength),
      kept_{ChunkBuffer(target.stream().files()), ChunkBuffer(target.stream().files())},
      buffer_(target.stream().files()),
      stash_(target, journal, buffer_.data(), stashSize),
      redo_(journal, steps, stash_),
      pipeline_(target.stream(), journal),
      planner_(stashSize) {
  for (int i = 0; i < 2; ++i) plans_[i].kept = kept_[i].data();
}

bool JournaledRun::prepare() {
  return buffer_.data() != nullptr && kept_[0].data() != nullptr && kept_[1].data() != nullptr && target_.prepare();
}

bool JournaledRun::readForPlan(int64_t position, uint8_t* buffer, int64_t length) {
  if (state_ == State::BeginPending && planner_.waitingWritten().overlaps(position, position + length)) {
    // A patch fixes up what a move placed, and a batch cut amid the fix-ups leaves the
    // next one to read what the copy placed: it is at the copy's source until then.
    int64_t before = planner_.placedBefore(position, length);
    if (before >= 0) {
      position = before;
    } else if (!catchUp()) {
      return false;
    }
  }
  IoStatus status = target_.readZeroPadded(position, buffer, length);
  return status == IoStatus::Ok || targetFailed(status);
}

bool JournaledRun::sendBegin(Planned& planned, int64_t beginAt, bool joins) {
  // Invariant 9: a Begin that does not join is written only once the target's sync
  // before it has returned (settleTarget, Planning); a joining one while it runs.
  SELFPATCH_ASSERT(state_ == (joins ? State::TargetSyncPending : State::Planning));
  if (!pipeline_.sendBegin(beginAt, journal_.end(), joins, failure_)) return false;
  state_ = State::BeginPending;
  inFlight_ = &planned;
  return true;
}

bool JournaledRun::catchUp() {
  // Invariant 2: the batch whose Begin is on its way runs only once it is durable.
  SELFPATCH_ASSERT(state_ == State::BeginPending && inFlight_ != nullptr && pipeline_.beginPending());
  Planned& planned = *inFlight_;
  // A batch that joins the ones before waits for their sync too: nothing writes the
  // target while it runs. If that failed, what of them is on the disk is not known, and
  // this batch is taken back as one that never began.
  int64_t at = -1, end = -1;
  if (!pipeline_.receiveBegin(at, end, failure_)) {
    state_ = State::BeginFailed;
    inFlight_ = nullptr;
    return false;
  }
  state_ = State::BatchRunning;
  lastBegin_ = at;
  lastBeginEnd_ = end;
  nextBatch_ = planned.begin.batch + 1;
  if (!runBatch(planned.begin, PlannedBatch{planned}, failedStep_)) {
    state_ = State::BatchFailed;
    return false;
  }
  state_ = State::TargetSyncPending;
  inFlight_ = nullptr;
  return true;
}

JournaledRun::Outcome JournaledRun::failCatchUp(int64_t batch) {
  SELFPATCH_ASSERT(caughtUpFailed());
  if (state_ == State::BatchFailed) return failForward(*inFlight_, failedStep_, batch);
  return rollBackBegun(batch);
}

bool JournaledRun::settleTarget() {
  if (!pipeline_.settleTarget(failure_)) return false;
  // Every batch begun is durable on the target: the stash area is free (invariant 10).
  if (state_ == State::TargetSyncPending) state_ = State::Planning;
  return true;
}

JournaledRun::Outcome JournaledRun::rollBackBegun(int64_t batch) {
  if (lastBegin_ < 0) state_ = State::RolledBack;  // nothing began: nothing changed
  return lastBegin_ < 0 ? Outcome::Failed : rollBack({lastBegin_, -1}, batch, target_.stream().length());
}

bool JournaledRun::redoUnsureBatches() {
  SELFPATCH_ASSERT(state_ == State::RollingBack);
  for (int64_t offset : pipeline_.unsureBegins()) {
    JournalRecord record;
    int64_t failedStep = 0;
    if (!redo_.readBegin(offset, record, failure_) || !redo_.load(record.begin, offset, failure_) ||
        !runBatch(record.begin, PatchAgain{}, failedStep)) {
      return false;
    }
  }
  pipeline_.redone();
  return true;
}

bool JournaledRun::mayJoin(const Planned& planned) const {
  const BatchBegin& b = planned.begin;
  return pipeline_.state() == SyncPipeline::State::TargetPending && planner_.mayJoin(b);
}

bool JournaledRun::takeFingerprint(BatchBegin& begin, const IntervalSet& before) {
  SELFPATCH_ASSERT(!begin.joined);
  placeWindows(begin.lengthAtStart, begin.batch, planner_.written(), before, begin.fingerprint);
  SELFPATCH_ASSERT(!windowsOverlap(begin.fingerprint, planner_.written()));
  IoStatus status = sumWindows(target_, begin.fingerprint, begin.fingerprint.checksum);
  if (status != IoStatus::Ok) return targetFailed(status);
  return true;
}

bool JournaledRun::journalUnread(Journal::Read read) {
  return read == Journal::Read::Failed ? journalFailed(IoStatus::ReadFailed) : fail(RunFailure::damaged());
}

std::array<ByteRange, 2> JournaledRun::undoRanges(const Step& step, int64_t length) const {
  // A move that grows the file runs its highest chunk first, and its later chunks land on
  // the zeros that chunk left below it: nothing to keep, since undoing the move ends by
  // cutting the file back to where the move found it.
  return destroyedRanges(step, step.kind == StepKind::Copy ? std::min(length, moveStartLength_) : length);
}

// Journals the undo of one forward step, in the reverse of the order it runs in: a
// rollback walks the log backwards.
inline bool JournaledRun::writeUndo(const Step& step, const std::array<ByteRange, 2>& saved,
                                    const StepPoint& before, int64_t length, Planned& planned,
                                    PlannedStep& planning) {
  planning.reverseCopy = false;
  if (!smallUndo(step, length)) return writeRecords(step, saved, length, planned, planning);
  // Small undo bytes are restored position by position, in any order, so the steps of a
  // batch share records instead of paying a record's frame each.
  const int64_t overCopyFound = planner_.overCopyFound();
  bool overCopy = overCopyFound >= 0;
  if (pieces_.count >= kMaxUndoPieces || pieceLength_ + step.length > kMaxUndoPieceBytes ||
      (pieces_.count > 0 && pieces_.overCopy != overCopy)) {
    if (!flushPieces(planned)) return false;
  }
  if (!readForPlan(overCopy ? overCopyFound : step.destination, planned.pieceBytes() + pieceLength_, step.length)) {
    return false;
  }
  if (pieces_.count++ == 0) {
    pieces_.point = before;
    pieces_.length = length;
    pieces_.overCopy = overCopy;
  }
  pieceLength_ += step.length;
  // The mark the pieces record's end gets once it is written: marks are added in order.
  planning.undoMark = static_cast<int32_t>(planned.undoMarks.size());
  return true;
}

bool JournaledRun::writeRecords(const Step& step, const std::array<ByteRange, 2>& saved, int64_t length,
                                Planned& planned, PlannedStep& planning) {
  auto saveBytes = [&](int64_t start, int64_t end) {
    for (int64_t at = start; at < end;) {
      int64_t n = std::min(end - at, kChunkSize);
      if (!readForPlan(at, buffer_.data(), n)) return false;
      if (!journal_.appendData(at, buffer_.data(), n)) return journalFailed();
      at += n;
    }
    return true;
  };
  if (!flushPieces(planned)) return false;
  // Undoing a step that grows the file cuts it back.
  if (lengthAfter(step, length) > length && !journal_.appendSetLength(length)) return journalFailed();
  for (const ByteRange& r : saved) {
    if (!saveBytes(r.start, r.end)) return false;
  }
  if (step.kind == StepKind::Copy) {
    int64_t from = step.source, to = std::min(step.source + step.length, length);
    if (from < to) {
      planning.reverseCopy = true;
      planned.undoMarks.push_back(journal_.end());
      if (!journal_.appendCopy(step.destination, from, to - from)) return journalFailed();
    }
  }
  planning.undoMark = static_cast<int32_t>(planned.undoMarks.size());
  planned.undoMarks.push_back(journal_.end());
  return true;
}

bool JournaledRun::flushPieces(Planned& planned) {
  if (pieces_.count == 0) return true;
  if (!journal_.appendPieces(pieces_, planned.pieceBytes(), pieceLength_)) {
    return journalFailed();
  }
  planned.undoMarks.push_back(journal_.end());
  pieces_ = PiecesHead{};
  pieceLength_ = 0;
  return true;
}

uint8_t* JournaledRun::Planned::pieceBytes() const { return kept + kMaxKeptLiterals; }

void JournaledRun::Planned::clear() {
  std::vector<StashExtent> extents = std::move(begin.extents);
  extents.clear();
  begin = BatchBegin{};
  begin.extents = std::move(extents);
  steps.clear();
  after = StepPoint{};
  undoMarks.clear();
  ended = false;
  firstSourceRead = false;
  literalLength = 0;
  literalsFull = false;
}

bool JournaledRun::planForward(Planned& planned, int64_t batch, int64_t& length) {
  planner_.startBatch();
  pieces_ = PiecesHead{};
  pieceLength_ = 0;
  planned.begin.phase = BatchPhase::Forward;
  planned.begin.batch = batch;
  planned.begin.lengthAtStart = length;
  planned.begin.point = steps_.point();
  planned.begin.undoStart = journal_.end();
  return planSteps(planned, length) && flushPieces(planned);
}

bool JournaledRun::planSteps(Planned& planned, int64_t& length) {
  for (;;) {
    // The batch before runs as soon as its Begin is durable, so that the target's sync
    // after it runs while this one is planned further. Asked every so many steps, not
    // at each: a batch may hold tens of thousands of steps of a few bytes.
    if (state_ == State::BeginPending && planned.begin.stepCount % kStepsPerPoll == 0 && !pipeline_.beginSyncRunning() && !catchUp()) {
      return false;
    }
    StepPoint before = steps_.point();
    Step step;
    PatchSteps::Status status = steps_.next(step);
    if (status == PatchSteps::Status::Failed) return patchFailed();
    if (status == PatchSteps::Status::End) {
      planned.ended = true;
      return true;
    }
    bool cut = before.streamOffset - planned.begin.point.streamOffset > kMaxBatchStream;
    // A step cut off to the next batch is read again there, and sets this again alike.
    if (step.kind == StepKind::Copy && steps_.openedCommand()) moveStartLength_ = length;
    std::array<ByteRange, 2> saved = undoRanges(step, length);
    if (cut || !planner_.admit(step, saved, planned.begin)) {
      // The stash area is sized so that any one step fits a batch of its own; a first step
      // that does not would end the run here as if the patch were done.
      if (planned.begin.stepCount == 0) return targetFailed(IoStatus::OutOfMemory);
      if (!steps_.start(before)) return patchFailed();
      planned.after = before;
      return true;
    }
    int64_t from = step.kind == StepKind::Copy ? step.source : step.dataOffset;
    PlannedStep planning{step.destination, step.length, from, step.kind, step.value, false, 0};
    if (!writeUndo(step, saved, before, length, planned, planning)) return false;
    planned.steps.push_back(planning);
    if ((step.kind == StepKind::Write || step.kind == StepKind::Add) && !planned.literalsFull) {
      // Once a step's bytes do not fit, no later step's are kept: running the batch
      // finds each kept step's bytes right after those of the one before.
      planned.literalsFull = planned.literalLength + static_cast<size_t>(step.length) > kMaxKeptLiterals;
      if (!planned.literalsFull) {
        std::memcpy(planned.kept + planned.literalLength, step.data, static_cast<size_t>(step.length));
        planned.literalLength += static_cast<size_t>(step.length);
      }
    }
    length = lengthAfter(step, length);
    ++planned.begin.stepCount;
    if (step.kind == StepKind::SetLength) {
      planned.after = steps_.point();
      return true;
    }
  }
}

bool JournaledRun::planRollback(Planned& planned, UndoSteps& undo, int64_t batch, int64_t& length, bool& ended) {
  planner_.startBatch();
  planned.begin.phase = BatchPhase::Rollback;
  planned.begin.batch = batch;
  planned.begin.lengthAtStart = length;
  planned.begin.point = {undo.point().end, 0, undo.point().pending};
  for (;;) {
    UndoPoint before = undo.point();
    Step step;
    PatchSteps::Status status = undo.next(step);
    if (status == PatchSteps::Status::Failed) return journalFailed(IoStatus::ReadFailed);
    if (status == PatchSteps::Status::End) {
      ended = true;
      return true;
    }
    if (!planner_.admit(step, {}, planned.begin)) {
      if (planned.begin.stepCount == 0) return false;
      undo.start(before);
      return true;
    }
    length = lengthAfter(step, length);
    ++planned.begin.stepCount;
    if (step.kind == StepKind::SetLength) return true;
  }
}

bool JournaledRun::readFirstSource(Planned& planned) {
  if (planned.steps.empty() || planned.steps.front().kind != StepKind::Copy) return true;
  const PlannedStep& first = planned.steps.front();
  // The batches before have run: the target (written through its stream) holds what
  // this step will find, whether or not it has reached the disk yet, and nothing
  // writes the target between here and the step.
  IoStatus status = target_.readZeroPadded(first.from, target_.chunk(), first.length);
  if (status != IoStatus::Ok) return targetFailed(status);
  planned.firstSourceRead = true;
  return true;
}

IoStatus JournaledRun::runStep(const Step& step, const BatchBegin& begin, int64_t index, bool redo, bool sourceRead) {
  switch (step.kind) {
    case StepKind::Copy: {
      if (!redo && !sourceRead) return applyStep(target_, step);
      // Its source read before, or, done again, partly from the stash.
      IoStatus status = sourceRead ? IoStatus::Ok : target_.readZeroPadded(step.source, target_.chunk(), step.length);
      if (status == IoStatus::Ok && redo && !redo_.readStashed(begin, index, step.source, target_.chunk(), step.length)) {
        journalFailed(IoStatus::ReadFailed);
        return IoStatus::ReadFailed;
      }
      return status == IoStatus::Ok ? placeCopy(target_, step) : status;
    }
    case StepKind::Add: {
      if (!redo) return applyStep(target_, step);
      if (!redo_.readFoundByAdd(step.destination, target_.chunk(), step.length)) {
        journalFailed(IoStatus::ReadFailed);
        return IoStatus::ReadFailed;
      }
      for (int64_t i = 0; i < step.length; ++i) target_.chunk()[i] = static_cast<uint8_t>(target_.chunk()[i] + step.data[i]);
      return target_.writeBytes(step.destination, target_.chunk(), step.length);
    }
    case StepKind::Restore:
      if (!journal_.readData(step.source, buffer_.data(), step.length)) {
        journalFailed(IoStatus::ReadFailed);
        return IoStatus::ReadFailed;
      }
      return target_.writeBytes(step.destination, buffer_.data(), step.length);
    case StepKind::Write:
    case StepKind::Fill:
    case StepKind::SetLength:
      break;
  }
  return applyStep(target_, step);
}

PatchSteps::Status JournaledRun::batchStep(const BatchSource& source, int64_t index, size_t& literalAt, Step& step) {
  if (const auto* undo = std::get_if<UndoWalk>(&source)) return undo->undo.next(step);
  const auto* fromPlan = std::get_if<PlannedBatch>(&source);
  if (fromPlan == nullptr) return steps_.next(step);
  const Planned& planned = fromPlan->planned;
  const PlannedStep& p = planned.steps[static_cast<size_t>(index)];
  step = Step{};
  step.kind = p.kind;
  step.destination = p.destination;
  step.length = p.length;
  step.value = p.value;
  (p.kind == StepKind::Copy ? step.source : step.dataOffset) = p.from;
  bool literal = p.kind == StepKind::Write || p.kind == StepKind::Add;
  if (literal && literalAt + static_cast<size_t>(p.length) <= planned.literalLength) {
    step.data = planned.kept + literalAt;
    literalAt += static_cast<size_t>(p.length);
    return PatchSteps::Status::Step;
  }
  return steps_.loadData(step) ? PatchSteps::Status::Step : PatchSteps::Status::Failed;
}

bool JournaledRun::runBatch(const BatchBegin& begin, const BatchSource& source, int64_t& failedStep) {
  const auto* fromPlan = std::get_if<PlannedBatch>(&source);
  const auto* undo = std::get_if<UndoWalk>(&source);
  const bool redo = std::holds_alternative<PatchAgain>(source) || (undo != nullptr && undo->again);
  if (fromPlan != nullptr) {
    // Invariant 2: a planned batch writes only once its Begin is durable (catchUp, after
    // the pipeline received it), not while the Begin is on its way to the disk.
    SELFPATCH_ASSERT(state_ == State::BatchRunning && !pipeline_.beginPending());
    SELFPATCH_ASSERT(static_cast<size_t>(begin.stepCount) == fromPlan->planned.steps.size());
  } else if (undo != nullptr && !undo->again) {
    // Invariant 17: undo steps run in rollback batches, each begun with a durable Begin.
    SELFPATCH_ASSERT(state_ == State::RollingBack);
  } else {
    // Invariants 12 and 15: a batch is done again from the journal only when no batch of
    // this run is on its way: taken up by recovery before the run goes on, or while
    // undoing after a failed sync of the target.
    SELFPATCH_ASSERT(state_ == State::Planning || state_ == State::RollingBack);
  }
  // A batch runs only once its Begin is in the journal, and after every batch before it.
  SELFPATCH_ASSERT(lastBegin_ >= 0);
  if (undo != nullptr) {
    undo->undo.start({begin.point.streamOffset, begin.point.subStep});
  } else if (fromPlan == nullptr && !steps_.start(begin.point)) {
    failedStep = 0;
    return patchFailed();
  }
  size_t literalAt = 0;  // where the next kept Write or Add bytes are in the planned batch's kept
  for (int64_t i = 0; i < begin.stepCount; ++i) {
    failedStep = i;
    Step step;
    if (batchStep(source, i, literalAt, step) != PatchSteps::Status::Step) {
      if (undo != nullptr) {
        failure_.source = RunFailure::Source::Journal;
      } else {
        patchFailed();
      }
      return false;
    }
    RunFailure::Source before = failure_.source;
    IoStatus result = runStep(step, begin, i, redo, fromPlan != nullptr && i == 0 && fromPlan->planned.firstSourceRead);
    if (result != IoStatus::Ok) {
      if (failure_.source == before) targetFailed(result);
      return false;
    }
    if (meter_ != nullptr && undo == nullptr && step.kind != StepKind::SetLength) {
      meter_->advance(static_cast<uint64_t>(step.length));
    }
  }
  failedStep = begin.stepCount;
  if (fromPlan == nullptr) return target_.stream().sync() || targetFailed(IoStatus::WriteFailed);
  // Made durable while the next batch is planned; settleTarget waits for it.
  if (!pipeline_.sendTarget(failure_)) return false;
  // Reading bytes again moved the walk of the patch; otherwise it stands where it was
  // (planning the next batch, maybe).
  const Planned& planned = fromPlan->planned;
  if (planned.literalsFull && !planned.ended && !steps_.start(planned.after)) return patchFailed();
  return true;
}

JournaledRun::Outcome JournaledRun::runForward(const StepPoint& point, int64_t length, int64_t batch) {
  // Invariant 12: a forward run starts with no batch of its own on the way, every batch
  // before durable on the target (or done again by recovery).
  SELFPATCH_ASSERT(state_ == State::Planning && inFlight_ == nullptr);
  moveStartLength_ = std::numeric_limits<int64_t>::max();  // a move resumed midway: not known
  if (!steps_.start(point)) {
    patchFailed();
    return Outcome::Failed;
  }
  for (;; ++batch) {
    nextBatch_ = batch;
    Planned& planned = plans_[batch & 1];
    planned.clear();
    // The batch is planned while the one before waits for its Begin to reach the disk and
    // then runs, and the batches before are made durable. A batch before that reads
    // patch bytes again as it runs, which moves the walk of the patch, runs first.
    if (state_ == State::BeginPending && inFlight_->literalsFull && !catchUp()) return failCatchUp(batch);
    bool plannedOk = planForward(planned, batch, length);
    if (caughtUpFailed()) return failCatchUp(batch);
    if (state_ == State::BeginPending) {
      // The line is about the planning's failure, whatever running the batch before meets.
      const RunFailure planning = failure_;
      bool caughtUp = catchUp();
      if (!plannedOk) failure_ = planning;
      if (!caughtUp) return failCatchUp(batch);
    }
    // The batches before must be durable before this one's stash takes the place of
    // theirs, unless it joins them.
    plannedOk = plannedOk && (journal_.startWriteback() || journalFailed()) && readFirstSource(planned);
    bool joins = plannedOk && mayJoin(planned);
    plannedOk = plannedOk && (joins || settleTarget());
    if (plannedOk && planned.begin.stepCount == 0) return Outcome::Done;
    if (plannedOk) {
      planned.begin.joined = joins;
      plannedOk = stash_.write(planned.begin, planned.begin.stashChecksum, failure_) &&
                  (joins || takeFingerprint(planned.begin, planner_.waitingWritten()));
    }
    int64_t beginAt = journal_.end();
    plannedOk = plannedOk && (journal_.appendBegin(planned.begin) || journalFailed());
    if (!plannedOk || !sendBegin(planned, beginAt, joins)) return rollBackBegun(batch);
    planner_.began(planned.begin);
    if (planned.ended) return catchUp() ? Outcome::Done : failCatchUp(batch + 1);
  }
}

JournaledRun::Outcome JournaledRun::settle() {
  // Invariant 18: what ran is made durable only once no batch is on its way but the last
  // one's writes (runForward returned Done).
  SELFPATCH_ASSERT(state_ == State::Planning || state_ == State::TargetSyncPending);
  if (!settleTarget()) return rollBackBegun(nextBatch_);
  state_ = State::Settled;
  return Outcome::Done;
}

JournaledRun::Outcome JournaledRun::rollbackFailed() {
  state_ = State::RollbackFailed;
  inFlight_ = nullptr;
  return Outcome::RollbackFailed;
}

JournaledRun::Outcome JournaledRun::failForward(const Planned& planned, int64_t failedStep, int64_t batch) {
  // Invariant 16: a forward batch that stopped midway is undone from the failed step.
  SELFPATCH_ASSERT(state_ == State::BatchFailed && inFlight_ == &planned);
  UndoPoint from{lastBegin_, -1};
  if (failedStep < planned.begin.stepCount) {
    // The failed step may have written part of its bytes: what it overwrote of what the
    // batch reads comes back from the stash, the rest from its own undo records. Its
    // reverse copy is skipped: the copy did not finish.
    if (!stash_.restore(planned.begin, failedStep, failure_) || !target_.stream().sync()) return rollbackFailed();
    const PlannedStep& step = planned.steps[static_cast<size_t>(failedStep)];
    from.end = planned.undoMarks[static_cast<size_t>(step.undoMark - (step.reverseCopy ? 1 : 0))];
  }
  return rollBack(from, batch, target_.stream().length(), failedStep < planned.begin.stepCount);
}

JournaledRun::Outcome JournaledRun::rollBack(const UndoPoint& from, int64_t batch, int64_t length, bool partial) {
  // Invariant 15: undoing starts only from a known target: no batch is on its way, its
  // Begin maybe not durable or its steps running (catchUp has failed or not begun one).
  SELFPATCH_ASSERT(state_ == State::Planning || state_ == State::TargetSyncPending ||
                   state_ == State::BeginFailed || state_ == State::BatchFailed);
  state_ = State::RollingBack;
  inFlight_ = nullptr;
  const RunFailure failure = failure_;
  // Undoing a step assumes it landed: a reverse copy run over a copy that did not would
  // spoil its source. When the target's sync failed, the batches since its last good one
  // are done again first, from the journal, as after a crash, and made durable; then the
  // whole of the last one is undone.
  UndoPoint start = from;
  if (!settleTarget() || pipeline_.targetUnsure()) {
    if (!redoUnsureBatches()) return rollbackFailed();
    start = {lastBegin_, -1};
    partial = false;
  }
  if (lastBeginEnd_ >= 0 && !journal_.truncate(lastBeginEnd_)) return rollbackFailed();
  UndoSteps undo(journal_, steps_);
  undo.start(start);
  if (length < 0) length = originalLength_;
  for (bool ended = false; !ended; ++batch) {
    Planned planned;
    if (!planRollback(planned, undo, batch, length, ended)) return rollbackFailed();
    // After a batch that stopped midway, the stash area holds what redoes it: a crash
    // that found the area changed and that batch's Begin the last would take it for
    // whole. So the first batch of the undoing that stashes is begun first, and its stash
    // written once that is durable: a crash in between finds the target still holding
    // what it stashes, and refills the area from there.
    bool beginFirst = partial && planned.begin.stashLength > 0;
    partial = false;
    BatchBegin& begin = planned.begin;
    bool summed = beginFirst ? stash_.sum(begin, true, begin.stashChecksum, failure_)
                             : stash_.write(begin, begin.stashChecksum, failure_);
    if (!summed || !takeFingerprint(begin, IntervalSet{})) return rollbackFailed();
    if (begin.stepCount == 0) break;
    if (!journal_.appendBegin(begin) || !journal_.sync()) return rollbackFailed();
    uint64_t written = 0;
    if (beginFirst && (!stash_.write(begin, written, failure_) || !journal_.sync())) return rollbackFailed();
    planner_.began(planned.begin);
    int64_t failedStep = 0;
    if (!runBatch(planned.begin, UndoWalk{undo, false}, failedStep)) return rollbackFailed();
    nextBatch_ = batch + 1;
  }
  if (target_.resizeTarget(originalLength_) != IoStatus::Ok || !target_.stream().sync()) return rollbackFailed();
  // The line printed is about what made the run fail, not the undoing.
  failure_ = failure;
  state_ = State::RolledBack;
  return Outcome::RolledBack;
}

JournaledRun::Outcome JournaledRun::rollBackAll() {
  // Invariant 18: the result is checked while the last batch is on its way to the disk,
  // before the commit; found wrong, it is undone whole.
  SELFPATCH_ASSERT(state_ == State::Planning || state_ == State::TargetSyncPending);
  if (lastBegin_ < 0) {
    state_ = State::RolledBack;
    return Outcome::RolledBack;
  }
  return rollBack({lastBegin_, -1}, nextBatch_, target_.stream().length());
}

bool JournaledRun::redoBatch(const BatchBegin& begin) {
  int64_t failedStep = 0;
  return runBatch(begin, PatchAgain{}, failedStep);
}

bool JournaledRun::redoBatch(const BatchBegin& begin, UndoSteps& undo) {
  int64_t failedStep = 0;
  return runBatch(begin, UndoWalk{undo, true}, failedStep);
}

JournaledRun::Outcome JournaledRun::goOn(const BatchBegin& last, UndoSteps& undo) {
  // Invariant 12: recovery has done the last group again (or found it whole): no batch
  // of this run is on its way.
  SELFPATCH_ASSERT(state_ == State::Planning && lastBegin_ >= 0);
  int64_t length = target_.stream().length();
  if (last.phase == BatchPhase::Rollback) return rollBack(undo.point(), last.batch + 1, length);
  return runForward(steps_.point(), length, last.batch + 1);
}
