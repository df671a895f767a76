#pragma once

// The journal's stash area: the one place, between the journal's header and its log,
// where a batch keeps the target's bytes that its steps overwrite while the batch still
// reads them (a move over its own source), so that a batch cut short by a crash can be
// run again from its start. Each batch that stashes writes the area anew from its
// start: it is reused only once the batches that used it are durable (the run sees to
// that), and a Begin record says where each of its batch's extents lies in it and
// gives their checksum, so that recovery can tell whether the area holds that batch's
// stash or a later one's.
//
// Extents marked inUndo are not in the area: the clobbering step's own undo records
// hold those bytes (see BatchRedo).

#include <cstdint>

#include "engine/journal.h"
#include "engine/run_failure.h"
#include "engine/target_operations.h"

class StashArea {
 public:
  // The most the area can hold.
  static constexpr int64_t kMaxSize = 4 * kChunkSize;
  // The area holds what two steps of a move by a small distance stash together (each a
  // chunk that overwrites its own source, the second also the shift of the first's), so
  // that such a move takes two steps to a batch, and at least twice the most one step
  // stashes of its own range; it need never hold more than twice the longest the target
  // ever is. It is no larger: it stays in the journal to the end, and a batch whose
  // stash would not fit is cut instead, which costs its two syncs but no journal bytes.
  static int64_t sizeFor(int64_t longestTarget, int64_t largestSelfStash, int64_t largestPairStash);

  // `buffer` (kChunkSize bytes, shared with the run's other work) carries the bytes
  // between the two files; `size` is the journal's.
  StashArea(TargetOperations& target, Journal& journal, uint8_t* buffer, int64_t size)
      : target_(target), journal_(journal), buffer_(buffer), size_(size) {}

  int64_t size() const { return size_; }

  // Copies the target's bytes at `begin`'s extents into the area; `sum` is set to their
  // checksum, the one Begin keeps.
  [[nodiscard]] bool write(const BatchBegin& begin, uint64_t& sum, RunFailure& failure);
  // The checksum of what the area holds at `begin`'s extents (or, `inTarget`, what the
  // target holds at their positions). An extent outside the area is damage: no run
  // stashes there, and taking such a stash for a torn one would skip a batch on the word
  // of a journal that cannot be trusted.
  [[nodiscard]] bool sum(const BatchBegin& begin, bool inTarget, uint64_t& sum, RunFailure& failure);
  // Whether that checksum is the one `begin` keeps.
  [[nodiscard]] bool holds(const BatchBegin& begin, bool inTarget, bool& holds, RunFailure& failure);
  // Writes back over the target what step `clobberStep` of the batch overwrote of the
  // stash: the step stopped midway, and the batch is to be undone from there.
  [[nodiscard]] bool restore(const BatchBegin& begin, int64_t clobberStep, RunFailure& failure);
  // Reads `length` stashed bytes of the extent `e` from `position` (inside it).
  [[nodiscard]] bool read(const StashExtent& e, int64_t position, uint8_t* out, int64_t length) {
    return journal_.readStash(e.stashOffset + (position - e.position), out, length);
  }

 private:
  TargetOperations& target_;
  Journal& journal_;
  uint8_t* buffer_;
  int64_t size_;
};
