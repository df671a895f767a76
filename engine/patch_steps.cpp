#include "engine/patch_steps.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/file.h"

namespace {

constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();

}  // namespace

// A step overlaps its own source by its size less the shift. Adding the shift to half a chunk
// holds that overlap at half a chunk, however small the shift.
int64_t moveStepSize(int64_t source, int64_t destination) {
  int64_t shift = destination > source ? destination - source : source - destination;
  return shift >= kChunkSize / 2 ? kChunkSize : shift + kChunkSize / 2;
}

IoStatus applyStep(TargetOperations& target, const Step& step) {
  switch (step.kind) {
    case StepKind::Copy: {
      IoStatus status = target.readZeroPadded(step.source, target.chunk(), step.length);
      return status == IoStatus::Ok ? placeCopy(target, step) : status;
    }
    case StepKind::Write:
      return target.writeBytes(step.destination, step.data, step.length);
    case StepKind::Add:
      return target.addBytes(step.destination, step.data, step.length);
    case StepKind::Fill:
      std::memset(target.chunk(), step.value, static_cast<size_t>(step.length));
      return target.writeBytes(step.destination, target.chunk(), step.length);
    case StepKind::SetLength:
      return target.resizeTarget(step.length);
    case StepKind::Restore:  // bytes only a journal holds
      break;
  }
  return IoStatus::WriteFailed;
}

IoStatus placeCopy(TargetOperations& target, const Step& step) {
  IoStatus status = target.writeBytes(step.destination, target.chunk(), step.length);
  return status == IoStatus::Ok && !target.stream().flush() ? IoStatus::WriteFailed : status;
}

int64_t destroyedBytes(const Step& step, int64_t length) {
  int64_t total = 0;
  for (const ByteRange& r : destroyedRanges(step, length)) total += r.end - r.start;
  return total;
}

bool PatchSteps::fail(CommandReader::Status status, uint8_t op) {
  failure_ = status;
  failedOp_ = op;
  // The reason of the read that just failed, kept with the failure: later calls make
  // their own.
  failedError_ = status == CommandReader::Status::ReadFailed ? reader_.error() : 0;
  return false;
}

bool PatchSteps::start(const StepPoint& point) {
  point_ = point;
  // Even a point in the middle of a command needs the command read again from its opcode, since
  // only its step index is kept.
  loaded_ = false;
  failure_ = CommandReader::Status::Ok;
  return reader_.seekTo(point.streamOffset) || fail(CommandReader::Status::ReadFailed, 0);
}

// Reads the command at point_.streamOffset and works out its absolute range, its steps
// and where it leaves the current position.
bool PatchSteps::loadCommand() {
  uint8_t op = End;
  CommandReader::Status status = reader_.readOpcode(op);
  if (status != CommandReader::Status::Ok) return fail(status, op);
  status = reader_.readOperands(op, command_, literal_);
  if (status != CommandReader::Status::Ok) return fail(status, op);
  if (!commandInRange(command_)) return fail(CommandReader::Status::Truncated, op);
  // The maker writes End as the stream's last byte. One with bytes after it is where
  // damage ended the stream early: a leading Check's opcode turned into a Write, say,
  // swallows the Check and runs into a zero byte of its operands, and what seems a
  // shorter stream without a Check would run unverified.
  if (op == End && !reader_.atStreamEnd()) return fail(CommandReader::Status::Truncated, op);
  int64_t position = point_.position;
  auto value = [](uint64_t v) { return static_cast<int64_t>(v); };
  switch (op) {
    case End:
    case Check:
      stepCount_ = 0;
      positionAfter_ = position;
      break;
    case Move: {
      int64_t source = value(command_.offset), destination = value(command_.destination), length = value(command_.length);
      joinRun(source, destination, length);
      stepCount_ = moveChunkCount(source, destination, length, moveStepSize(source, destination));
      positionAfter_ = position;
      if (stepCount_ > 0) {
        MoveChunk last = moveChunk(source, destination, length, moveChunkCount(source, destination, length) - 1);
        positionAfter_ = last.destination + last.length;
      }
      break;
    }
    case Fill:
      commandStart_ = value(command_.offset);
      stepCount_ = chunkCount(value(command_.length));
      positionAfter_ = commandStart_ + value(command_.length);
      break;
    case Resize:
      // What the moves of a run left behind may be cut off: a move after this one
      // starts a run of its own.
      point_.runLength = 0;
      stepCount_ = 1;
      positionAfter_ = position;
      break;
    default: {  // Write or Add
      int64_t offset = value(command_.offset);
      if (isRelativeWrite(op)) {
        if (offset > kMaxPosition - position) return fail(CommandReader::Status::Truncated, op);
        offset += position;
      }
      if (offset > kMaxPosition - command_.literalSize) return fail(CommandReader::Status::Truncated, op);
      commandStart_ = offset;
      literalOffset_ = reader_.tell() - command_.literalSize;
      stepCount_ = 1;
      positionAfter_ = offset + command_.literalSize;
      break;
    }
  }
  loaded_ = true;
  return true;
}

void PatchSteps::joinRun(int64_t source, int64_t destination, int64_t length) {
  StepPoint& p = point_;
  // A walk resumed inside a move from a point it gave has the move in its run already.
  if (p.subStep > 0 && p.runLength > 0) return;
  int64_t shift = destination - source;
  // The move continues the run where the run's steps went on: below it for a move
  // toward the end, whose steps run from the top down, above it otherwise. What it
  // overwrites of the run's source, the run has moved already.
  bool continues = p.runLength > 0 && p.subStep == 0 && shift == p.runShift && shift != 0 &&
                   (shift > 0 ? source + length == p.runSource : source == p.runSource + p.runLength);
  // Example: a move of 100..200 to 150 is followed by one of 50..100 to 100. Both shift by 50 and
  // 50 + 50 meets the run's source at 100, so the run becomes 150 bytes from 50.
  if (!continues) {
    p.runSource = source;
    p.runLength = 0;
    p.runShift = shift;
  } else if (shift > 0) {
    p.runSource = source;
  }
  p.runLength += length;
}

PatchSteps::Status PatchSteps::advance() {
  for (;;) {
    if (!loaded_ && !loadCommand()) return Status::Failed;
    // End stays loaded, so asking again gives End again.
    if (command_.op == End) return Status::End;
    if (point_.subStep < stepCount_) return Status::Step;
    // The command is done: the next one starts here, from the position it left.
    point_.streamOffset = reader_.tell();
    point_.position = positionAfter_;
    point_.subStep = 0;
    loaded_ = false;
  }
}

PatchSteps::Status PatchSteps::next(Step& step) {
  Status status = advance();
  if (status != Status::Step) return status;
  // The index moves on as the step is given, so point() already names the step after it, and
  // openedCommand() sees 1 after a command's first step.
  describe(point_.subStep++, step);
  return Status::Step;
}

PatchSteps::Status PatchSteps::nextCommand(Step& whole, int64_t& steps) {
  Status status = advance();
  if (status != Status::Step) return status;
  steps = stepCount_ - point_.subStep;
  // Sets the kind, the run's source and a Fill's destination; only the range is widened below.
  describe(point_.subStep, whole);
  auto value = [](uint64_t v) { return static_cast<int64_t>(v); };
  if (command_.op == Move) {
    // The chunks left form one range.
    int64_t source = value(command_.offset), destination = value(command_.destination), length = value(command_.length);
    int64_t size = moveStepSize(source, destination);
    MoveChunk first = moveChunk(source, destination, length, point_.subStep, size);
    MoveChunk last = moveChunk(source, destination, length, stepCount_ - 1, size);
    // Chunks may run downward, so both ends are compared. If sources 40..60 come first and 0..20
    // last in a move from 0 to 100, the rest is 60 bytes from 0 to 100.
    int64_t low = std::min(first.source, last.source), high = std::max(first.source + first.length, last.source + last.length);
    whole.source = low;
    whole.destination = destination + (low - source);
    whole.length = high - low;
  } else if (command_.op == Fill) {
    whole.length = value(command_.length) - point_.subStep * kChunkSize;
  }
  point_.subStep = stepCount_;
  return Status::Step;
}

void PatchSteps::describe(int64_t i, Step& step) const {
  step = Step{};
  auto value = [](uint64_t v) { return static_cast<int64_t>(v); };
  switch (command_.op) {
    case Move: {
      int64_t source = value(command_.offset), destination = value(command_.destination);
      MoveChunk c = moveChunk(source, destination, value(command_.length), i, moveStepSize(source, destination));
      step.kind = StepKind::Copy;
      step.source = c.source;
      step.destination = c.destination;
      step.length = c.length;
      step.moveSource = point_.runSource;
      step.moveLength = point_.runLength;
      break;
    }
    case Fill:
      step.kind = StepKind::Fill;
      step.destination = commandStart_ + i * kChunkSize;
      // The last step takes what remains: a count of one chunk and 5 bytes ends with a step of 5.
      step.length = std::min(kChunkSize, value(command_.length) - i * kChunkSize);
      step.value = command_.value;
      break;
    case Resize:
      step.kind = StepKind::SetLength;
      step.length = value(command_.length);
      break;
    default:
      step.kind = isAddOp(command_.op) ? StepKind::Add : StepKind::Write;
      step.destination = commandStart_;
      step.length = command_.literalSize;
      step.data = literal_;
      step.dataOffset = literalOffset_;
      break;
  }
}

bool PatchSteps::loadData(Step& step) {
  if (step.kind != StepKind::Write && step.kind != StepKind::Add) return true;
  // The buffer may now hold the bytes of another command than the loaded one, so that command no
  // longer counts as loaded.
  loaded_ = false;
  CommandReader::Status status = reader_.readAt(step.dataOffset, literal_, static_cast<size_t>(step.length));
  step.data = literal_;
  return status == CommandReader::Status::Ok || fail(status, command_.op);
}
