#pragma once

// A set of byte ranges [start, end) of the target, merged where they touch.

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

class IntervalSet {
 public:
  struct Range {
    int64_t start;
    int64_t end;
  };

  void clear() { ranges_.clear(); }
  size_t size() const { return ranges_.size(); }

  void add(int64_t start, int64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
      start = std::min(start, it->first);
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_[start] = end;
  }

  // The parts of [start, end) that the set holds, in ascending order.
  std::vector<Range> intersect(int64_t start, int64_t end) const {
    std::vector<Range> out;
    if (start >= end) return out;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
      int64_t a = std::max(start, it->first), b = std::min(end, it->second);
      if (a < b) out.push_back({a, b});
    }
    return out;
  }

  bool overlaps(int64_t start, int64_t end) const {
    if (start >= end) return false;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second > start) return true;
    return it != ranges_.end() && it->first < end;
  }

 private:
  std::map<int64_t, int64_t> ranges_;
};
