#pragma once

// A set of byte ranges [start, end) of the target, merged where they touch.
//
// Kept as a sorted array: a batch's steps mostly come in ascending order, so a range is
// mostly appended or merged with the last one, without a node to allocate.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

class IntervalSet {
 public:
  struct Range {
    int64_t start;
    int64_t end;
  };

  void clear() { ranges_.clear(); }
  size_t size() const { return ranges_.size(); }
  const std::vector<Range>& ranges() const { return ranges_; }

  void add(int64_t start, int64_t end) {
    if (start >= end) return;
    if (ranges_.empty() || ranges_.back().end < start) {
      ranges_.push_back({start, end});
      return;
    }
    // The ranges that touch or overlap [start, end) are merged into the first of them.
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                                  [](const Range& r, int64_t value) { return r.end < value; });
    auto last = first;
    while (last != ranges_.end() && last->start <= end) {
      start = std::min(start, last->start);
      end = std::max(end, last->end);
      ++last;
    }
    if (first == last) {
      ranges_.insert(first, {start, end});
      return;
    }
    *first = {start, end};
    ranges_.erase(first + 1, last);
  }

  // The parts of [start, end) that the set holds, in ascending order.
  std::vector<Range> intersect(int64_t start, int64_t end) const {
    std::vector<Range> out;
    if (beyond(start)) return out;
    for (auto it = firstEndingAfter(start); start < end && it != ranges_.end() && it->start < end; ++it) {
      out.push_back({std::max(start, it->start), std::min(end, it->end)});
    }
    return out;
  }

  // One pass over both lists: ranges added one by one into the middle would move the
  // rest of the list each time.
  void add(const IntervalSet& other) {
    std::vector<Range> merged;
    merged.reserve(ranges_.size() + other.ranges_.size());
    auto a = ranges_.cbegin(), b = other.ranges_.cbegin();
    while (a != ranges_.cend() || b != other.ranges_.cend()) {
      const Range& next = b == other.ranges_.cend() || (a != ranges_.cend() && a->start <= b->start) ? *a++ : *b++;
      if (!merged.empty() && merged.back().end >= next.start) {
        merged.back().end = std::max(merged.back().end, next.end);
      } else {
        merged.push_back(next);
      }
    }
    ranges_ = std::move(merged);
  }

  // Whether any byte is in both sets.
  bool overlaps(const IntervalSet& other) const {
    auto a = ranges_.begin(), b = other.ranges_.begin();
    while (a != ranges_.end() && b != other.ranges_.end()) {
      if (a->start < b->end && b->start < a->end) return true;
      if (a->end < b->end) {
        ++a;
      } else {
        ++b;
      }
    }
    return false;
  }

  bool overlaps(int64_t start, int64_t end) const {
    if (beyond(start)) return false;
    auto it = firstEndingAfter(start);
    return start < end && it != ranges_.end() && it->start < end;
  }

 private:
  // Past every range: the common case of steps in ascending order, without a search.
  bool beyond(int64_t position) const { return ranges_.empty() || ranges_.back().end <= position; }

  std::vector<Range>::const_iterator firstEndingAfter(int64_t position) const {
    return std::upper_bound(ranges_.begin(), ranges_.end(), position,
                            [](int64_t value, const Range& r) { return value < r.end; });
  }

  std::vector<Range> ranges_;
};
