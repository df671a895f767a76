#pragma once

// The undo records of a journal walked from the last to the first, as steps: what a
// rollback runs, in batches of its own. A pieces record's bytes are placed by walking
// the patch again from the record's point (resolvePieces).

#include <cstdint>
#include <vector>

#include "engine/journal.h"
#include "engine/patch_steps.h"

// A step whose undo bytes go into a pieces record: a small one that stays inside the
// file, so that it neither changes the length nor needs a record of its own to undo.
inline bool smallUndo(const Step& step, int64_t length) {
  bool kind = step.kind == StepKind::Write || step.kind == StepKind::Fill || step.kind == StepKind::Add;
  return kind && step.length <= kSmallUndo && step.destination + step.length <= length;
}

// Where the pieces of a pieces record go: the patch walked again from the record's
// point. The walk ran before, over a stream checked whole, so it gives the same steps;
// anything else (false) means the journal is not this patch's.
[[nodiscard]] bool resolvePieces(PatchSteps& steps, const JournalRecord& record, std::vector<UndoPiece>& pieces);

// Where the walk stands: in the record that ends at `end`, with `pending` of its pieces
// still to run (-1: the record is not begun).
struct UndoPoint {
  int64_t end = 0;
  int64_t pending = -1;
};

class UndoSteps {
 public:
  UndoSteps(Journal& journal, PatchSteps& steps) : journal_(journal), steps_(steps) {}
  void start(const UndoPoint& point) { point_ = point; }
  // The next undo step; Failed when the journal cannot be read or says what no run
  // writes, End at the log's start.
  [[nodiscard]] PatchSteps::Status next(Step& step);
  const UndoPoint& point() const { return point_; }

 private:
  Journal& journal_;
  PatchSteps& steps_;  // walks the patch again to place a pieces record's bytes
  UndoPoint point_;
  JournalRecord record_;  // the record being walked, read once
  std::vector<UndoPiece> pieces_;  // where its pieces go, for a pieces record
  int64_t recordEnd_ = -1;
};
