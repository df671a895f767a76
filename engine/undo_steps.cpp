#include "engine/undo_steps.h"

bool resolvePieces(PatchSteps& steps, const JournalRecord& record, std::vector<UndoPiece>& pieces) {
  pieces.clear();
  if (!steps.start(record.piecesHead.point)) return false;
  int64_t at = record.dataOffset;
  for (int64_t i = 0; i < record.piecesHead.count; ++i) {
    Step step;
    if (steps.next(step) != PatchSteps::Status::Step || !smallUndo(step, record.piecesHead.length)) return false;
    pieces.push_back({step.destination, step.length, at});
    at += step.length;
  }
  return at == record.dataOffset + record.length;
}

PatchSteps::Status UndoSteps::next(Step& step) {
  for (;;) {
    if (point_.end <= journal_.logStart()) return PatchSteps::Status::End;
    if (recordEnd_ != point_.end) {
      if (journal_.readRecordBefore(point_.end, record_) != Journal::Read::Record) return PatchSteps::Status::Failed;
      if (record_.type == RecordType::InvPieces && !resolvePieces(steps_, record_, pieces_)) return PatchSteps::Status::Failed;
      recordEnd_ = point_.end;
    }
    const JournalRecord& r = record_;
    step = Step{};
    if (r.type == RecordType::InvPieces) {
      if (point_.pending < 0 || point_.pending > static_cast<int64_t>(pieces_.size())) {
        point_.pending = static_cast<int64_t>(pieces_.size());
      }
      if (point_.pending == 0) {
        point_ = {r.offset, -1};
        continue;
      }
      const UndoPiece& piece = pieces_[static_cast<size_t>(--point_.pending)];
      step.kind = StepKind::Restore;
      step.source = piece.dataOffset;
      step.destination = piece.position;
      step.length = piece.length;
      return PatchSteps::Status::Step;
    }
    point_ = {r.offset, -1};
    switch (r.type) {
      case RecordType::Begin:
      case RecordType::InvPieces:
        continue;
      case RecordType::InvData:
        step.kind = StepKind::Restore;
        step.source = r.dataOffset;
        step.destination = r.position;
        step.length = r.length;
        break;
      case RecordType::InvCopy:
        step.kind = StepKind::Copy;
        step.source = r.copySource;
        step.destination = r.copyDestination;
        step.length = r.length;
        break;
      case RecordType::InvSetLength:
        step.kind = StepKind::SetLength;
        step.length = r.newLength;
        break;
    }
    // A record written by this program never asks for more than a chunk at a time, nor
    // for a position outside the signed range.
    bool sane = step.length >= 0 && step.destination >= 0 && step.source >= 0 &&
                (step.kind == StepKind::SetLength || step.length <= kChunkSize);
    return sane ? PatchSteps::Status::Step : PatchSteps::Status::Failed;
  }
}
