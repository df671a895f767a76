#pragma once

// A sample of the target's bytes taken as a group of batches begins, kept in the first
// Begin of the group, so that recovery can tell a file this journal left from one that
// was changed since: restored by hand from a copy of the original, or replaced, even
// through the same inode. Its windows lie where the group writes nothing, so whatever
// the group did before the power went, they still hold what they held then. Half of
// them lie in bytes the batch before wrote, which a copy of the original does not
// hold; the rest are spread over the file.
//
// Not a proof against a deliberate forgery (sixteen windows of 32 bytes); a copy of the
// original brought back, an unrelated file, or a file cut short are told apart unless
// they agree with the run's file at every window.

#include <cstdint>

#include "engine/interval_set.h"
#include "engine/target_operations.h"

struct Fingerprint {
  static constexpr int kMaxWindows = 16;
  static constexpr int64_t kWindowSize = 32;
  int64_t count = 0;
  int64_t position[kMaxWindows] = {};
  int64_t length[kMaxWindows] = {};
  uint64_t checksum = 0;
};

// Places the windows of a fingerprint of a target `length` bytes long, none of them in
// `written` (what the group writes) and up to half of them in `before` (what the batch
// before wrote). `salt` (the batch's number) varies the places from one batch to the
// next. The checksum is left to takeFingerprint.
void placeWindows(int64_t length, int64_t salt, const IntervalSet& written, const IntervalSet& before,
                  Fingerprint& fingerprint);

// Whether any window lies in `written`: a batch that writes there cannot join the group
// the fingerprint is of.
bool windowsOverlap(const Fingerprint& fingerprint, const IntervalSet& written);

// The checksum of what the target holds at the windows, into `checksum`.
[[nodiscard]] IoStatus sumWindows(TargetOperations& target, const Fingerprint& fingerprint, uint64_t& checksum);

// Whether the windows, the checksum's other input, can be this program's: each inside
// the file it was taken of, no longer than a window. A fingerprint read from a journal
// is checked with it before a window is read.
bool windowsPlausible(const Fingerprint& fingerprint, int64_t length);
