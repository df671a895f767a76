#pragma once

// What running a forward batch again reads in place of the target, after a crash or a
// failed sync left it unknown how much of the batch reached the disk: the bytes the
// target held before the batch, from the batch's undo records, and the bytes its steps
// overwrote while the batch still read them, from the stash area. Done again from these,
// every step gives what it gave the first time, however much of the batch had landed.
//
// Each step's undo holds what it overwrote inside the file, and the steps of a batch
// write disjoint bytes but for small fix-ups over bytes a copy of the batch placed,
// whose undo (what that copy placed) is kept apart: so what the batch found is in the
// other undo bytes, and zeros past the end of the file.

#include <cstdint>
#include <vector>

#include "engine/journal.h"
#include "engine/patch_steps.h"
#include "engine/run_failure.h"
#include "engine/stash_area.h"

class BatchRedo {
 public:
  BatchRedo(Journal& journal, PatchSteps& steps, StashArea& stash) : journal_(journal), steps_(steps), stash_(stash) {}

  // Reads back the Begin record at `offset`, which a walk of the log found.
  [[nodiscard]] bool readBegin(int64_t offset, JournalRecord& record, RunFailure& failure);
  // Whether the batch's undo records, which a walk of the log read whole, lead from where
  // its Begin (at `beginOffset`) says they start to the Begin itself; false, with the
  // failure set, otherwise.
  [[nodiscard]] bool recordsLead(const BatchBegin& begin, int64_t beginOffset, RunFailure& failure);
  // Reads back where the batch's undo records keep their bytes, for the batch to be
  // redone next (recordsLead has passed); false, with the failure set, when they cannot
  // be read or are not this batch's.
  [[nodiscard]] bool load(const BatchBegin& begin, int64_t beginOffset, RunFailure& failure);

  // What the target held at [position, position + length) before the batch.
  [[nodiscard]] bool readBefore(int64_t position, uint8_t* buffer, int64_t length);
  // What an Add of the batch found at its bytes.
  [[nodiscard]] bool readFoundByAdd(int64_t position, uint8_t* buffer, int64_t length);
  // Over `buffer`, the bytes of [position, position + length) that step `index` or a
  // later one of the batch overwrote while the batch read them: what a copy of step
  // `index` reads there.
  [[nodiscard]] bool readStashed(const BatchBegin& begin, int64_t index, int64_t position, uint8_t* buffer, int64_t length);

 private:
  Journal& journal_;
  PatchSteps& steps_;  // walks the patch again to place a pieces record's bytes
  StashArea& stash_;
  std::vector<UndoPiece> undo_;   // by position
  std::vector<UndoPiece> found_;  // the fix-ups' undo bytes over a copy's: what it placed
};
