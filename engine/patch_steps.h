#pragma once

// The command stream as the target sees it: every command resolved to absolute
// positions (relative Writes count from the current position, tracked exactly as the
// commands leave it) and cut into steps of at most one chunk. A step is the unit the
// journal protects; the same walk validates the stream before the first change, so a
// range that cannot be reached is found before anything is written.

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/command_reader.h"
#include "engine/target_operations.h"

enum class StepKind {
  Copy,       // `length` bytes from `source` to `destination`
  Write,      // `length` bytes of `data` at `destination`
  Add,        // `length` bytes of `data` added (mod 256) to those at `destination`
  Fill,       // `length` copies of `value` at `destination`
  Restore,    // `length` bytes kept in the journal at `source`, written at `destination`
  SetLength,  // the file becomes `length` bytes long
};

struct Step {
  StepKind kind = StepKind::Write;
  int64_t source = 0;
  int64_t destination = 0;
  int64_t length = 0;
  uint8_t value = 0;
  const uint8_t* data = nullptr;
  // A Write's or Add's bytes in the command stream, to read them again (loadData).
  int64_t dataOffset = 0;
  // A Copy that is part of a move: the whole move's source range, or the run's its move
  // continues. What the move overwrites inside it is kept elsewhere in the file by the
  // move itself or by the moves before it in the run.
  int64_t moveSource = 0;
  int64_t moveLength = 0;
};

// Where a walk stands: before the step `subStep` of the command at `streamOffset`, with
// the target's current position as it was before that command.
struct StepPoint {
  int64_t streamOffset = 0;
  int64_t position = 0;
  int64_t subStep = 0;
  // The moves walked last, when each continues the one before it by the same shift (a
  // long move that a patch gives in pieces, with other commands between them): the
  // source they read together, which their steps carry along as one move's. Not kept in
  // the journal: a walk started from a point read back from it knows no run, and then
  // only counts more bytes as destroyed.
  int64_t runSource = 0;
  int64_t runLength = 0;  // 0: no run
  int64_t runShift = 0;
};

// The target's length after `step` on a target `length` bytes long. Here, with
// destroyedRanges, so that the journal's planning, which asks both of every step, pays
// no call for them.
inline int64_t lengthAfter(const Step& step, int64_t length) {
  if (step.kind == StepKind::SetLength) return step.length;
  return step.length > 0 ? std::max(length, step.destination + step.length) : length;
}
// A range of target bytes, [start, end).
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
};
// The bytes of a target `length` bytes long that `step` (or a whole command, as
// nextCommand gives it) destroys: what it overwrites or cuts off inside the file, except
// what a move overwrites inside its own source, which the move carries along. An undo
// journal must hold at least these bytes. Two ranges, for a move's destination on
// either side of its source; either may be empty.
inline std::array<ByteRange, 2> destroyedRanges(const Step& step, int64_t length) {
  if (step.kind == StepKind::SetLength) return {{{step.length, std::max(step.length, length)}, {}}};
  int64_t start = step.destination, end = std::min(step.destination + step.length, length);
  if (start >= end) return {};
  if (step.kind != StepKind::Copy) return {{{start, end}, {}}};
  int64_t keptStart = step.moveLength > 0 ? step.moveSource : step.source;
  int64_t keptEnd = keptStart + (step.moveLength > 0 ? step.moveLength : step.length);
  return {{{start, std::max(start, std::min(end, keptStart))}, {std::min(end, std::max(start, keptEnd)), end}}};
}
// Their total.
int64_t destroyedBytes(const Step& step, int64_t length);
// A move runs in steps of its chunks, cut finer where a chunk would overlap its own
// source by more than half a chunk (a move by a few bytes): that overlap is what a
// journal stashes to run the step again, and so what its stash area must hold.
int64_t moveStepSize(int64_t source, int64_t destination);

// Runs a forward step of the patch (Copy, Write, Add, Fill, SetLength) on the target: as
// it stands, with no journal.
[[nodiscard]] IoStatus applyStep(TargetOperations& target, const Step& step);
// The second half of a Copy, its source in the target's chunk buffer already: writes it
// at the destination. The write reaches the file before it returns, so that a failure
// found later never makes a copy that did not land look done (undoing a done copy copies
// its destination back over its source).
[[nodiscard]] IoStatus placeCopy(TargetOperations& target, const Step& step);

class PatchSteps {
 public:
  enum class Status { Step, End, Failed };

  // `literal` holds kMaxLiteralSize bytes; a Write step's data points into it and stays
  // valid until the next call of next().
  PatchSteps(CommandReader& reader, uint8_t* literal) : reader_(reader), literal_(literal) {}

  // Starts the walk at `point` (a point this walk returned, or the first command with
  // the given starting position).
  [[nodiscard]] bool start(const StepPoint& point);
  static StepPoint first(int64_t streamBegin, int64_t startPosition) { return {streamBegin, startPosition, 0}; }

  // The next step. Failed when the stream is damaged, unreadable or names a range that
  // cannot be reached; `failure` and `op` then say why, for the applier's line.
  [[nodiscard]] Status next(Step& step);
  // The rest of the current command as one step (a Copy or Fill of its whole range)
  // and how many steps it is cut into; the walk goes on after it. For surveying a
  // patch without stepping through a huge command chunk by chunk.
  [[nodiscard]] Status nextCommand(Step& whole, int64_t& steps);
  // Reads a Write's or Add's bytes again, for a step next() gave before, into the buffer
  // the walk's steps point into; nothing to do for other steps. The walk must be started
  // again before its next step.
  [[nodiscard]] bool loadData(Step& step);
  const StepPoint& point() const { return point_; }
  // True when the step next() gave last is the first of its command.
  bool openedCommand() const { return point_.subStep == 1; }
  CommandReader::Status failure() const { return failure_; }
  uint8_t failedOp() const { return failedOp_; }
  // The system's reason when the stream could not be read, as it was then.
  int failedError() const { return failedError_; }

 private:
  [[nodiscard]] bool loadCommand();
  // Makes the move being loaded part of the run at point_, or the start of a new one.
  void joinRun(int64_t source, int64_t destination, int64_t length);
  // Loads the next command that has steps left; false at End or on a failure.
  [[nodiscard]] Status advance();
  void describe(int64_t index, Step& step) const;
  bool fail(CommandReader::Status status, uint8_t op);

  CommandReader& reader_;
  uint8_t* literal_;
  StepPoint point_;
  bool loaded_ = false;
  Command command_;
  int64_t commandStart_ = 0;   // absolute start of the loaded command's range
  int64_t literalOffset_ = 0;  // where the loaded Write's or Add's bytes lie in the stream
  int64_t stepCount_ = 0;      // steps of the loaded command
  int64_t positionAfter_ = 0;  // current position once the loaded command is done
  CommandReader::Status failure_ = CommandReader::Status::Ok;
  uint8_t failedOp_ = 0;
  int failedError_ = 0;
};
