#include "tools/suffix_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "common/check.h"
#include "tools/common_prefix.h"
#include "tools/extension_score.h"
#include "tools/soft_allocation.h"

namespace {

// A match starts a new stretch where it is this many bytes longer than the bytes the
// shift of the stretch before agrees with over it: a shorter lead does not pay for
// ending one Move and starting another. Over the 21 pairs of bench/corpus_bench.sh, 12
// to 20 did about as well; bsdiff's 8 cut Go and Rust binaries into needless pieces
// (docker's patch a third larger), and from 24 on, Moves went on where a new one fitted
// better.
constexpr int64_t kSwitchGain = 16;
// A match that starts a stretch is longer than kSwitchGain, so where no window of this
// many bytes of NEW is found in OLD, the search can be left out.
constexpr int64_t kWindow = 16;
static_assert(kWindow <= kSwitchGain, "no window longer than the shortest match that starts a stretch");
// A match that neither starts a stretch nor is the carried shift's own is not searched
// again at each of its bytes: from the next place on, the search would find at least
// its rest, each time comparing it again, which took time quadratic in the length of a
// uniform or periodic run (a run of zeros with one byte inserted: 4.8 s for 1 MiB, 80 s
// for 4 MiB). The search goes on this many bytes before the match's end instead, where a
// longer match that begins inside it is still found, by its own rest; the stretch it
// starts reaches back over the bytes passed by its backward extension.
constexpr int64_t kSkipMargin = 4 * kSwitchGain;
// The filter's bits: 8 per byte of OLD, so that about one in eight is set, and at most
// 16 MiB of them.
constexpr uint64_t kMaxFilterBits = uint64_t{1} << 27;
// Work is reported in amounts of about this size.
constexpr uint64_t kReportPiece = 1 << 20;

class SuffixMatcher {
 public:
  SuffixMatcher(ByteView oldBytes, ByteView newBytes, const SuffixArray& suffixes,
                const std::function<void(uint64_t, uint64_t)>& spend, const MatchPolicy& policy)
      : policy_(policy),
        old_(oldBytes.data),
        oldSize_(static_cast<int64_t>(oldBytes.size)),
        new_(newBytes.data),
        newSize_(static_cast<int64_t>(newBytes.size)),
        suffixes_(suffixes),
        spend_(spend) {}

  std::vector<Segment> run();

 private:
  bool agrees(int64_t i, int64_t shift) const {
    int64_t j = i + shift;
    return j >= 0 && j < oldSize_ && new_[i] == old_[j];
  }
  // Where the suffixes that begin with each pair of bytes begin in the array, so that a
  // search starts among those of its own first two bytes. False when memory runs out.
  bool indexPairs();
  // One bit for each window of OLD by its hash: where NEW's window's bit is clear, no
  // match at least that long starts there, and a search (a miss in the cache at each of
  // its steps, where most of the time goes in data with few matches) would find none.
  bool buildFilter();
  static uint64_t windowHash(const uint8_t* p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
    return h ^ (h >> 29);
  }
  bool mayMatch(int64_t at) const {
    if (!filter_) return true;
    if (at + kWindow > newSize_) return false;
    uint64_t bit = windowHash(new_ + at) >> filterShift_;
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }
  // The length of the longest prefix of NEW's bytes from `at` that OLD holds, and in
  // `source` where; 0 for less than two bytes.
  int64_t longestMatch(int64_t at, int64_t& source);
  // How many bytes from `from` at `shift` (up to `limit`) are best covered, weighing
  // agreeing bytes against differing ones as the policy does.
  int64_t extendForward(int64_t from, int64_t shift, int64_t limit);
  // The same backward from `from` (exclusive), down to `floor`.
  int64_t extendBackward(int64_t from, int64_t shift, int64_t floor);
  // Adds [dst, dst + length) at `shift`, unless the bytes at their own offset serve as well.
  void emit(int64_t dst, int64_t shift, int64_t length);
  void report(uint64_t work, int64_t position) {
    work_ += work;
    if (work_ >= kReportPiece) {
      spend_(work_, static_cast<uint64_t>(position));
      work_ = 0;
    }
  }

  const MatchPolicy policy_;
  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;
  const SuffixArray& suffixes_;
  const std::function<void(uint64_t, uint64_t)>& spend_;
  SoftArray<uint32_t> pairStart_;  // 65,537 entries, or none
  SoftArray<uint64_t> filter_;     // or none: every place is searched
  int filterShift_ = 64;
  uint64_t work_ = 0;
  std::vector<Segment> segments_;
};

bool SuffixMatcher::indexPairs() {
  constexpr size_t kPairs = 1 << 16;
  pairStart_ = softArray<uint32_t>(kPairs + 1, true);
  if (!pairStart_) return false;
  // The suffix of OLD's last byte alone sorts first among those that begin with it.
  for (int64_t i = 0; i < oldSize_; ++i) {
    size_t pair = static_cast<size_t>(old_[i]) << 8 | (i + 1 < oldSize_ ? old_[i + 1] : 0);
    ++pairStart_[pair + 1];
  }
  for (size_t pair = 1; pair <= kPairs; ++pair) pairStart_[pair] += pairStart_[pair - 1];
  report(static_cast<uint64_t>(oldSize_), 0);
  return true;
}

bool SuffixMatcher::buildFilter() {
  if (oldSize_ < kWindow) return false;
  const uint64_t bits = std::clamp<uint64_t>(std::bit_ceil(static_cast<uint64_t>(oldSize_) * 8), 64, kMaxFilterBits);
  filter_ = softArray<uint64_t>(bits / 64, true);
  if (!filter_) return false;
  filterShift_ = 64 - std::countr_zero(bits);
  for (int64_t i = 0; i + kWindow <= oldSize_; ++i) {
    uint64_t bit = windowHash(old_ + i) >> filterShift_;
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  report(static_cast<uint64_t>(oldSize_), 0);
  return true;
}

int64_t SuffixMatcher::longestMatch(int64_t at, int64_t& source) {
  const uint8_t* query = new_ + at;
  const int64_t length = newSize_ - at;
  if (length < 2) return 0;
  int64_t low = 0, high = oldSize_;
  int64_t common = 0;  // every suffix in [low, high) shares this many bytes with the query
  if (pairStart_) {
    size_t pair = static_cast<size_t>(query[0]) << 8 | query[1];
    low = pairStart_[pair];
    high = pairStart_[pair + 1];
    common = 1;
  }
  if (low == high) return 0;
  // The first suffix greater than the query: the longest match is it or the one before.
  // Each step compares only past what the suffixes at both bounds share with the query,
  // which all those between share too.
  int64_t lowCommon = common, highCommon = common;
  int64_t a = low, b = high;
  uint64_t compared = 0;
  while (a < b) {
    int64_t mid = a + (b - a) / 2;
    int64_t s = suffixes_[static_cast<uint64_t>(mid)];
    int64_t skip = std::min(lowCommon, highCommon);
    int64_t limit = std::min(length, oldSize_ - s);
    int64_t k = skip + commonPrefix(query + skip, old_ + s + skip, limit - skip);
    compared += static_cast<uint64_t>(k - skip) + 1;
    if (k == length) {
      source = s;
      report(compared, at);
      return k;
    }
    if (k < limit && old_[s + k] > query[k]) {
      b = mid;
      highCommon = k;
    } else {
      a = mid + 1;
      lowCommon = k;
    }
  }
  report(compared, at);
  // Both were compared in full on the way, unless they lie outside the range.
  int64_t best = 0;
  if (a > low) {
    best = lowCommon;
    source = suffixes_[static_cast<uint64_t>(a - 1)];
  }
  if (a < high && highCommon > best) {
    best = highCommon;
    source = suffixes_[static_cast<uint64_t>(a)];
  }
  return best;
}

int64_t SuffixMatcher::extendForward(int64_t from, int64_t shift, int64_t limit) {
  limit = std::min(limit, oldSize_ - shift);
  // To the limit, as bsdiff does, without the early stop of the index's matcher.
  ExtensionScore score(policy_);
  int64_t bestEnd = from;
  for (int64_t i = from; i < limit; ++i) {
    if (new_[i] != old_[i + shift]) {
      score.differ();
    } else if (score.agree(1)) {
      bestEnd = i + 1;
    }
  }
  report(static_cast<uint64_t>(std::max<int64_t>(limit - from, 0)), limit);
  return bestEnd - from;
}

int64_t SuffixMatcher::extendBackward(int64_t from, int64_t shift, int64_t floor) {
  floor = std::max(floor, -shift);
  ExtensionScore score(policy_);
  int64_t bestStart = from;
  for (int64_t i = from - 1; i >= floor; --i) {
    if (new_[i] != old_[i + shift]) {
      score.differ();
    } else if (score.agree(1)) {
      bestStart = i;
    }
  }
  report(static_cast<uint64_t>(std::max<int64_t>(from - floor, 0)), from);
  return from - bestStart;
}

void SuffixMatcher::emit(int64_t dst, int64_t shift, int64_t length) {
  if (shift == 0 || length <= 0) return;
  SELFPATCH_ASSERT(dst + shift >= 0 && dst + shift + length <= oldSize_ && dst + length <= newSize_);
  SELFPATCH_ASSERT(segments_.empty() || segments_.back().dst + segments_.back().length <= static_cast<uint64_t>(dst));
  // Worth a Move only when it agrees with clearly more bytes than those at their own
  // offset do: those cost nothing without one.
  int64_t gain = 0;
  for (int64_t i = dst; i < dst + length; ++i) gain += int64_t{agrees(i, shift)} - int64_t{agrees(i, 0)};
  report(static_cast<uint64_t>(length), dst + length);
  if (gain <= policy_.move + 8) return;
  segments_.push_back({static_cast<uint64_t>(dst), static_cast<uint64_t>(dst + shift), static_cast<uint64_t>(length)});
}

std::vector<Segment> SuffixMatcher::run() {
  if (oldSize_ == 0 || newSize_ == 0) return {};
  // Without them, each search starts from the whole array, at every place.
  indexPairs();
  buildFilter();
  // The stretch being carried: it began at lastStart in NEW, at `shift`.
  int64_t lastStart = 0, shift = 0;
  int64_t scan = 0, length = 0, source = 0;
  while (scan < newSize_) {
    scan += length;
    length = 0;
    // How many bytes of [scan, scored) the carried shift agrees with.
    int64_t carried = 0, scored = scan;
    while (scan < newSize_) {
      length = mayMatch(scan) ? longestMatch(scan, source) : 0;
      for (; scored < scan + length; ++scored) carried += agrees(scored, shift);
      // The carried shift does as well as any match here, or a match clearly beats it.
      if ((length == carried && length != 0) || length > carried + kSwitchGain) break;
      // Neither: the next search is past most of this match (see kSkipMargin).
      const int64_t next = scan + std::max<int64_t>(1, length - kSkipMargin);
      for (; scan < next; ++scan) {
        if (agrees(scan, shift)) --carried;  // counted already, or soon, as `scored` passes it
      }
    }
    if (length == carried && scan < newSize_) continue;
    if (scan < newSize_ && source != scan && scan + length <= oldSize_ &&
        commonPrefix(new_ + scan, old_ + scan, length) == length) {
      source = scan;  // the bytes at their own offset match as far, and cost nothing
    }
    // The carried stretch reaches forward and the new match backward across the bytes
    // between them; where both reach, the byte goes to the one that agrees with it.
    int64_t forward = extendForward(lastStart, shift, scan);
    int64_t backward = scan < newSize_ ? extendBackward(scan, source - scan, lastStart) : 0;
    int64_t overlap = lastStart + forward - (scan - backward);
    if (overlap > 0) {
      int64_t score = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        int64_t at = scan - backward + i;
        score += int64_t{agrees(at, shift)} - int64_t{agrees(at, source - scan)};
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }
    emit(lastStart, shift, forward);
    if (scan >= newSize_) break;
    lastStart = scan - backward;
    shift = source - scan;
  }
  if (work_ > 0) spend_(work_, static_cast<uint64_t>(newSize_));
  return std::move(segments_);
}

}  // namespace

std::vector<Segment> findSegmentsBySuffixArray(ByteView oldBytes, ByteView newBytes, const SuffixArray& suffixes,
                                               const std::function<void(uint64_t, uint64_t)>& spend,
                                               const MatchPolicy& policy) {
  SELFPATCH_ASSERT(suffixes.size() == oldBytes.size);
  return SuffixMatcher(oldBytes, newBytes, suffixes, spend, policy).run();
}
