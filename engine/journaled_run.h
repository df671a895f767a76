#pragma once

// Runs the patch's steps on the target so that, whatever happens, the target can be
// brought back to where it was or on to the patched state.
//
// Steps run in batches. Before a batch, the journal receives the undo of every step in
// it (the bytes the step destroys; a move's bytes that stay in the file are only
// referred to) and a stash of the bytes that a step of the batch overwrites while the
// batch still reads them; both are made durable, then the batch runs and the target is
// made durable. A crash leaves at most one batch half done, and that batch can be run
// again from its start. The steps of a batch write disjoint bytes but for small steps
// over bytes that a copy of the batch placed (the fix-ups that follow a move): their
// undo holds what the copy placed, and done again they follow the copy done again.
// The syncs overlap the planning. The journal's sync that makes a forward batch's Begin
// durable runs while the next batch is planned, and the batch runs once it is done:
// when the planning sees it done, or must read bytes the batch writes (undo bytes are
// what the target holds after the batches before), or ends. The target's sync after
// the batch then runs while the planning goes on, and is waited for just before the
// next Begin is written, once the source of that batch's first step, when that is a
// move's chunk, is read (a file moved by a large distance is a batch per chunk).
// A batch that stashes nothing and overwrites nothing that the batches since the last
// sync read joins them instead: the sync waits on, and a crash redoes them all, in
// order, from the first. A failure while the program runs is undone at once: the
// recorded undo steps run from the last to the first, in batches of their own, so that
// the undoing survives a crash as well.

#include <cstdint>
#include <map>
#include <variant>

#include "common/check.h"
#include "engine/batch_planner.h"
#include "engine/batch_redo.h"
#include "engine/command_reader.h"
#include "engine/interval_set.h"
#include "engine/journal.h"
#include "engine/patch_steps.h"
#include "engine/run_failure.h"
#include "engine/stash_area.h"
#include "engine/sync_pipeline.h"
#include "engine/target_operations.h"
#include "engine/undo_steps.h"
#include "engine/work_meter.h"

class JournaledRun {
 public:
  enum class Outcome { Done, Failed, RolledBack, RollbackFailed };

  // Where the run stands (docs/journal.md, section 5), kept by the functions that make
  // each transition and checked at the entry of those that depend on it. The forward run
  // is pipelined: the state is that of the last forward batch begun, while the next one
  // is planned.
  enum class State {
    // No batch of this run on its way: every batch begun is durable on the target (or,
    // taken up from a journal, is to be done again). The next batch is planned.
    Planning,
    BeginPending,       // the last batch's Begin is on its way to the disk (inFlight_)
    BatchRunning,       // its Begin is durable, and it runs (inFlight_)
    TargetSyncPending,  // it ran; its writes are on their way to the disk
    // Transient, for failCatchUp: the Begin never became durable (the batch never
    // began), or the batch failed at step failedStep_ (inFlight_).
    BeginFailed,
    BatchFailed,
    RollingBack,  // undo steps run, in rollback batches
    RolledBack,
    RollbackFailed,  // the journal is to be kept for the next run
    Settled,         // the last batch is durable: the journal may go (the commit)
  };
  State state() const { return state_; }

  JournaledRun(TargetOperations& target, Journal& journal, PatchSteps& steps, int64_t originalLength,
               int64_t stashSize);

  // Buffers for the whole run, taken before anything changes.
  [[nodiscard]] bool prepare();
  // Where the bytes that forward steps place are counted; none unless set.
  void setMeter(WorkMeter* meter) { meter_ = meter; }

  // Runs the patch from `point` on a target that is `length` bytes long, from batch
  // `batch` on. On a failure it rolls back what it did and reports RolledBack (or
  // RollbackFailed, with the journal kept for the next run). Done leaves the last
  // batch on its way to the disk: the result can be checked meanwhile, and settle()
  // waits for it before the journal may go.
  [[nodiscard]] Outcome runForward(const StepPoint& point, int64_t length, int64_t batch);
  // Makes what ran durable: Done, or, when the target cannot be made durable, the
  // outcome of undoing the whole run (Failed without a journal).
  [[nodiscard]] Outcome settle();
  // Undoes every step recorded in the journal: the final check found the result wrong.
  [[nodiscard]] Outcome rollBackAll();

  // For taking up a journal that an interrupted run left (JournalRecovery), which has
  // checked it: the run goes on from the Begin record `last`, whole on the disk.
  void takeUp(const JournalRecord& last) {
    // Invariant 12: at most one group is incomplete on the disk, and recovery takes it up
    // before this run has begun a batch of its own.
    SELFPATCH_ASSERT(state_ == State::Planning && lastBegin_ < 0);
    lastBegin_ = last.offset;
    lastBeginEnd_ = last.end;
  }
  // Does the batch of `begin` again, reading what redo() loaded for it in place of the
  // target: a forward batch from the patch walked again from its Begin's point.
  [[nodiscard]] bool redoBatch(const BatchBegin& begin);
  // ... a rollback batch from `undo`.
  [[nodiscard]] bool redoBatch(const BatchBegin& begin, UndoSteps& undo);
  // Goes on after batch `last`: forward from where the patch's walk stands, or undoing
  // from where `undo` stands.
  [[nodiscard]] Outcome goOn(const BatchBegin& last, UndoSteps& undo);
  StashArea& stash() { return stash_; }
  BatchRedo& redo() { return redo_; }
  // Keeps `failure` as what made the run fail; false.
  bool fail(const RunFailure& failure) {
    failure_ = failure;
    return false;
  }

  // What made the run fail (Damaged when recover found the journal damaged).
  const RunFailure& failure() const { return failure_; }

 private:
  friend struct JournaledRunProbe;  // the tests that plant a fault in the run's order

  // A step of a planned batch, kept so that running the batch does not walk the command
  // stream a second time: `from` is where its bytes come from, the source for a copy and
  // the place in the stream for a write or an add (whose bytes are read again there).
  // Kept small: a batch holds up to kMaxBatchSteps of them.
  struct PlannedStep {
    int64_t destination;
    int64_t length;
    int64_t from;
    StepKind kind;
    uint8_t value;
    // Its undo records end at the batch's undoMarks[undoMark]; when the last of them is
    // a reverse copy, that record starts at undoMarks[undoMark - 1].
    bool reverseCopy;
    int32_t undoMark;
  };
  struct Planned {
    BatchBegin begin;
    std::vector<PlannedStep> steps;
    StepPoint after;  // where the walk goes on after the batch
    // Log offsets: where each pieces record ends, where each other step's undo records
    // end, and before that, for a move's chunk, where its reverse copy starts.
    std::vector<int64_t> undoMarks;
    bool ended = false;  // the patch ended within or right after this batch
    // The first step is a copy whose source is in the target's chunk buffer already: it
    // was read while the batches before were still reaching the disk.
    bool firstSourceRead = false;
    // The Write and Add bytes of the batch's first such steps, in order, taken as the
    // steps were planned, so that running them need not read the stream again (a patch
    // of tiny Adds spends more on reading them again than on running them). Bounded: the
    // steps past the bound read their bytes again. They are the first literalLength bytes
    // of `kept`.
    size_t literalLength = 0;
    bool literalsFull = false;
    // Its buffer: the kept Write and Add bytes, then, while it is planned, the undo bytes
    // of its small steps (pieces).
    uint8_t* kept = nullptr;
    uint8_t* pieceBytes() const;
    // Empties it for the next batch, keeping what its lists have taken.
    void clear();
  };

  [[nodiscard]] bool planForward(Planned& planned, int64_t batch, int64_t& length);
  [[nodiscard]] bool planRollback(Planned& planned, UndoSteps& undo, int64_t batch, int64_t& length, bool& ended);
  // The bytes of a forward step on a target `length` bytes long that its undo records keep.
  std::array<ByteRange, 2> undoRanges(const Step& step, int64_t length) const;
  [[nodiscard]] bool planSteps(Planned& planned, int64_t& length);
  // `before`: the walk's point before `step`.
  // `saved`: undoRanges(step, length). Sets where `planning`'s undo records end.
  [[nodiscard]] bool writeUndo(const Step& step, const std::array<ByteRange, 2>& saved, const StepPoint& before, int64_t length,
                 Planned& planned, PlannedStep& planning);
  // writeUndo for a step whose undo bytes do not go into a pieces record.
  [[nodiscard]] bool writeRecords(const Step& step, const std::array<ByteRange, 2>& saved, int64_t length, Planned& planned,
                    PlannedStep& planning);
  // Writes the small undo pieces gathered so far as one record.
  [[nodiscard]] bool flushPieces(Planned& planned);
  // Where the steps of a batch that runs come from.
  struct PlannedBatch {  // planned just now, run the first time
    const Planned& planned;
  };
  struct PatchAgain {};  // the patch walked again from the Begin's point, the batch done again
  struct UndoWalk {      // the undo records, from the Begin's point
    UndoSteps& undo;
    bool again;  // done again after a crash or a failed sync, reading what redo_ loaded
  };
  using BatchSource = std::variant<PlannedBatch, PatchAgain, UndoWalk>;
  // Runs the batch of `begin`; `failedStep` is where it stopped, its step count when it
  // ran whole.
  [[nodiscard]] bool runBatch(const BatchBegin& begin, const BatchSource& source, int64_t& failedStep);
  // The next step of the batch from `source`; `literalAt` is where the next kept Write
  // or Add bytes of a planned batch are.
  [[nodiscard]] PatchSteps::Status batchStep(const BatchSource& source, int64_t index, size_t& literalAt, Step& step);
  // `sourceRead`: a copy's source is in the chunk buffer already.
  [[nodiscard]] IoStatus runStep(const Step& step, const BatchBegin& begin, int64_t index, bool redo, bool sourceRead = false);
  // Reads the source of the planned batch's first step when it is a copy, so that the
  // read overlaps the writeback of the batches before instead of following their sync.
  [[nodiscard]] bool readFirstSource(Planned& planned);
  // `partial`: the last forward batch stopped midway (failForward).
  [[nodiscard]] Outcome rollBack(const UndoPoint& from, int64_t batch, int64_t length, bool partial = false);
  // Keeps the journal for the next run: RollbackFailed.
  [[nodiscard]] Outcome rollbackFailed();
  [[nodiscard]] Outcome failForward(const Planned& planned, int64_t failedStep, int64_t batch);
  // Makes the forward batch that ran last durable, if it is not yet.
  [[nodiscard]] bool settleTarget();
  // Reads the target for planning a batch: the batch before may not have run yet, and
  // is run first when it writes any of those bytes.
  [[nodiscard]] bool readForPlan(int64_t position, uint8_t* buffer, int64_t length);
  // Sends the Begin of `planned`, which is in the journal at `beginAt`: BeginPending.
  [[nodiscard]] bool sendBegin(Planned& planned, int64_t beginAt, bool joins);
  // Runs the batch whose Begin is on its way to the disk, once it is there. False on a
  // failure, with the state (BeginFailed or BatchFailed) telling which.
  [[nodiscard]] bool catchUp();
  // Whether catchUp failed: failCatchUp has to undo.
  bool caughtUpFailed() const { return state_ == State::BeginFailed || state_ == State::BatchFailed; }
  // The outcome of a failed catchUp, with `batch` the first number left for the undoing.
  [[nodiscard]] Outcome failCatchUp(int64_t batch);
  // Undoes every batch that began, when the one numbered `batch` never did (Failed when
  // none began: nothing changed).
  [[nodiscard]] Outcome rollBackBegun(int64_t batch);
  // Does the batches since the target's last good sync again and makes them durable:
  // after a failed sync, what of them is on the disk is not known.
  [[nodiscard]] bool redoUnsureBatches();
  // Whether the planned forward batch may join the batches since the target's last sync.
  bool mayJoin(const Planned& planned) const;
  // Takes the fingerprint of the target for a batch that begins a group, when the
  // batches before it have run, with `before` what the one before wrote.
  [[nodiscard]] bool takeFingerprint(BatchBegin& begin, const IntervalSet& before);
  // Keeps what the patch's walk reported: a rollback walks the patch again.
  bool patchFailed() { return fail(RunFailure::patchWalk(steps_)); }
  bool journalFailed(IoStatus status = IoStatus::WriteFailed) { return fail(RunFailure::journal(status, journal_.error())); }
  // What a read of the journal that found no record means: a failed read, or damage.
  [[nodiscard]] bool journalUnread(Journal::Read read);
  bool targetFailed(IoStatus status) { return fail(RunFailure::target(status, target_.error())); }

  TargetOperations& target_;
  Journal& journal_;
  PatchSteps& steps_;
  int64_t originalLength_;
  int64_t lastBegin_ = -1;     // offset of the last Begin record, -1 before the first
  int64_t lastBeginEnd_ = -1;
  int64_t nextBatch_ = 0;
  // Forward batches, the one being planned in one, the one before (which may not have
  // run yet) in the other, taken in turn.
  Planned plans_[2];
  ChunkBuffer kept_[2];
  State state_ = State::Planning;
  // The forward batch of BeginPending, BatchRunning and BatchFailed. In BeginPending its
  // Begin is written and on its way to the disk while the next batch is planned
  // (pipeline_.beginPending()): it runs once the Begin is durable (catchUp), as soon as
  // that is seen, or when the planning reads bytes it writes (planner_.waitingWritten()),
  // or at the end of the planning.
  Planned* inFlight_ = nullptr;
  int64_t failedStep_ = 0;  // BatchFailed: the step the batch stopped at
  ChunkBuffer buffer_;         // undo bytes, stash bytes and restored bytes pass here
  StashArea stash_;
  BatchRedo redo_;             // what the batch being done again reads
  WorkMeter* meter_ = nullptr;
  SyncPipeline pipeline_;
  // Undo bytes of small steps waiting to go out as one record: the first pieceLength_ of
  // the planned batch's pieceBytes(), which is as long as a record's bytes may be, so
  // that they are read straight into it. The buffers are taken before anything changes,
  // so that no memory is a failure reported then, not one met midway.
  PiecesHead pieces_;
  int64_t pieceLength_ = 0;
  std::vector<UndoPiece> batchUndo_;  // the batch being redone: its undo bytes, by position
  // ... and the undo bytes of its steps over a copy's bytes: what that copy placed.
  std::vector<UndoPiece> batchFound_;
  // The target's length when the move being planned began, when the planner saw it begin.
  int64_t moveStartLength_ = 0;
  BatchPlanner planner_;
  RunFailure failure_;
};
