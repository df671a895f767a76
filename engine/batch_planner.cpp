#include "engine/batch_planner.h"

#include <algorithm>
#include <vector>

#include "common/check.h"

void BatchPlanner::startBatch() {
  written_.clear();
  read_.clear();
  copiedTo_.clear();
  lastPlaced_ = nullptr;
  overCopyFound_ = -1;
}

bool BatchPlanner::admit(const Step& step, const std::array<ByteRange, 2>& saved, BatchBegin& begin) {
  int64_t index = begin.stepCount;
  overCopyFound_ = -1;
  if (index >= kMaxBatchSteps || written_.size() > kMaxRanges || read_.size() > kMaxRanges) return false;
  // A length change is a batch of its own. What it cuts off counts as written, so that
  // it joins no batches that read those bytes.
  if (step.kind == StepKind::SetLength) {
    if (index != 0) return false;
    for (const ByteRange& r : saved) written_.add(r.start, r.end);
    return true;
  }
  int64_t start = step.destination, end = step.destination + step.length;
  // A second write to the same bytes in one batch would make the undo taken before the
  // batch wrong, and a stash taken then stale, unless it is over a copy's bytes. The
  // fix-ups after a move come one after another over the bytes it placed.
  bool afterLastFixUp = lastPlaced_ != nullptr && start >= lastPlaced_->changedTo && end <= lastPlaced_->end;
  if (afterLastFixUp || written_.overlaps(start, end)) return admitOverCopy(step);
  if (step.kind != StepKind::Copy && !read_.overlaps(start, end)) {
    // The common step, a Write or Add over bytes the batch does not read: nothing to
    // stash, and no lists to build to find that out.
    written_.add(start, end);
    return true;
  }
  return admitStashing(step, saved, begin);
}

bool BatchPlanner::admitStashing(const Step& step, const std::array<ByteRange, 2>& saved, BatchBegin& begin) {
  int64_t index = begin.stepCount;
  int64_t start = step.destination, end = step.destination + step.length;
  // Bytes this step overwrites that the batch reads, earlier or in this very step, are
  // stashed: a crash may keep this write and drop the one that carried them on. Those
  // the step's undo records keep need no copy in the stash; the rest (what a move
  // overwrites of its own source, which it carries along) are copied there.
  // An Add reads the very bytes it changes, but needs no stash for them: done again
  // after a crash, it adds to what its undo bytes say they were.
  std::vector<IntervalSet::Range> ranges = read_.intersect(start, end);
  bool intactSource = step.kind == StepKind::Copy && !written_.overlaps(step.source, step.source + step.length);
  if (step.kind == StepKind::Copy) {
    IntervalSet needed;
    for (const IntervalSet::Range& r : ranges) needed.add(r.start, r.end);
    needed.add(std::max(start, step.source), std::min(end, step.source + step.length));
    ranges = needed.intersect(start, end);
  }
  // Each range split where the undo's ranges begin and end: in them, and around them.
  std::vector<StashExtent> extents;
  int64_t total = 0;
  for (const IntervalSet::Range& r : ranges) {
    for (int64_t at = r.start; at < r.end;) {
      int64_t next = r.end;
      bool inUndo = false;
      for (const ByteRange& s : saved) {
        if (s.start >= s.end) continue;
        if (at >= s.start && at < s.end) {
          inUndo = true;
          next = std::min(next, s.end);
        } else if (s.start > at) {
          next = std::min(next, s.start);
        }
      }
      extents.push_back({at, next - at, inUndo ? 0 : begin.stashLength + total, index, inUndo});
      if (!inUndo) total += next - at;
      at = next;
    }
  }
  if (begin.stashLength + total > stashSize_ || begin.extents.size() + extents.size() > kMaxStashExtents) return false;
  // The bytes themselves are stashed once the batch is planned (writeStash): the target
  // does not change meanwhile, and the stash is then written in one piece instead of
  // between the undo records (an Add stashes at every step).
  begin.extents.insert(begin.extents.end(), extents.begin(), extents.end());
  begin.stashLength += total;
  written_.add(start, end);
  if (step.kind == StepKind::Copy) read_.add(step.source, step.source + step.length);
  if (intactSource) copiedTo_[start] = {start, end, step.source, start};
  return true;
}

bool BatchPlanner::admitOverCopy(const Step& step) {
  // Its undo is what the copy placed: the copy's source as the target holds it before
  // the batch, since the copy read nothing the batch wrote. Done again after a crash,
  // it comes after the copy, done again too. It stashes nothing: what the copy
  // overwrote of what the batch reads, the copy stashed.
  bool kind = step.kind == StepKind::Write || step.kind == StepKind::Fill || step.kind == StepKind::Add;
  int64_t start = step.destination, end = step.destination + step.length;
  if (!kind || step.length > kSmallUndo) return false;
  Placed* placed = lastPlaced_;
  if (placed == nullptr || start < placed->start || start >= placed->end) {
    auto copy = copiedTo_.upper_bound(start);
    if (copy == copiedTo_.begin()) return false;
    placed = &(--copy)->second;
  }
  if (start < placed->changedTo || end > placed->end) return false;
  overCopyFound_ = placed->source + (start - placed->start);
  placed->changedTo = end;
  lastPlaced_ = placed;
  return true;
}

bool BatchPlanner::mayJoin(const BatchBegin& b) const {
  return b.stepCount > 0 && b.stashLength == 0 && groupRead_.size() + read_.size() <= kMaxRanges &&
         !written_.overlaps(groupRead_) && !windowsOverlap(groupPrint_, written_);
}

void BatchPlanner::began(const BatchBegin& begin) {
  if (!begin.joined) {
    groupRead_.clear();
    groupPrint_ = begin.fingerprint;
  }
  SELFPATCH_ASSERT(!windowsOverlap(groupPrint_, written_));
  groupRead_.add(read_);
  std::swap(waitingWritten_, written_);
  std::swap(waitingCopiedTo_, copiedTo_);
}

int64_t BatchPlanner::placedBefore(int64_t position, int64_t length) const {
  auto copy = waitingCopiedTo_.upper_bound(position);
  if (copy == waitingCopiedTo_.begin()) return -1;
  const Placed& placed = (--copy)->second;
  if (position < placed.changedTo || position + length > placed.end) return -1;
  return placed.source + (position - placed.start);
}
