#include "engine/stash_area.h"

#include <algorithm>

#include "common/check.h"

int64_t StashArea::sizeFor(int64_t longestTarget, int64_t largestSelfStash, int64_t largestPairStash) {
  constexpr int64_t kPage = 4096;
  auto pages = [](int64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; };
  // Steps are no longer than a chunk: a target longer than the area never bounds it.
  const int64_t longest = std::min(longestTarget, kMaxSize);
  int64_t size = std::max(2 * pages(std::min(longest, largestSelfStash)), pages(std::min(2 * longest, largestPairStash)));
  return std::clamp(size, 2 * kPage, kMaxSize);
}

bool StashArea::write(const BatchBegin& begin, uint64_t& sum, RunFailure& failure) {
  SELFPATCH_ASSERT(begin.stashLength <= size_);
  SELFPATCH_ASSERT(!begin.joined || begin.stashLength == 0);
  uint64_t written = 0;
  for (const StashExtent& e : begin.extents) {
    if (e.inUndo) continue;
    IoStatus status = target_.readZeroPadded(e.position, buffer_, e.length);
    if (status != IoStatus::Ok) {
      failure = RunFailure::target(status, target_.error());
      return false;
    }
    if (!journal_.writeStash(e.stashOffset, buffer_, e.length)) {
      failure = RunFailure::journal(IoStatus::WriteFailed, journal_.error());
      return false;
    }
    written = journalChecksum(written, buffer_, static_cast<size_t>(e.length));
  }
  sum = written;
  return true;
}

bool StashArea::sum(const BatchBegin& begin, bool inTarget, uint64_t& sum, RunFailure& failure) {
  uint64_t read = 0;
  for (const StashExtent& e : begin.extents) {
    if (e.inUndo) continue;
    if (e.length < 0 || e.length > kChunkSize || e.stashOffset < 0 || e.stashOffset + e.length > size_) {
      failure = RunFailure::damaged();
      return false;
    }
    if (inTarget) {
      IoStatus status = target_.readZeroPadded(e.position, buffer_, e.length);
      if (status != IoStatus::Ok) {
        failure = RunFailure::target(status, target_.error());
        return false;
      }
    } else if (!journal_.readStash(e.stashOffset, buffer_, e.length)) {
      failure = RunFailure::journal(IoStatus::ReadFailed, journal_.error());
      return false;
    }
    read = journalChecksum(read, buffer_, static_cast<size_t>(e.length));
  }
  sum = read;
  return true;
}

bool StashArea::holds(const BatchBegin& begin, bool inTarget, bool& holds, RunFailure& failure) {
  uint64_t found = 0;
  if (!sum(begin, inTarget, found, failure)) return false;
  holds = found == begin.stashChecksum;
  return true;
}

bool StashArea::restore(const BatchBegin& begin, int64_t clobberStep, RunFailure& failure) {
  // Bytes in the step's undo records come back with them.
  for (const StashExtent& e : begin.extents) {
    if (e.clobberStep != clobberStep || e.inUndo) continue;
    if (!journal_.readStash(e.stashOffset, buffer_, e.length)) {
      failure = RunFailure::journal(IoStatus::ReadFailed, journal_.error());
      return false;
    }
    IoStatus status = target_.writeBytes(e.position, buffer_, e.length);
    if (status != IoStatus::Ok) {
      failure = RunFailure::target(status, target_.error());
      return false;
    }
  }
  return true;
}
