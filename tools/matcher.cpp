#include "tools/matcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/common_prefix.h"
#include "tools/extension_score.h"

namespace {

// Exact comparisons report their progress in pieces of this size.
constexpr uint64_t kComparePiece = 4 << 20;
// How far a candidate's exact match is followed when choosing between candidates.
constexpr uint64_t kCandidateLookahead = 4096;
// Right after a segment, shifts this close to its own are tried as well, within this
// many bytes of its end.
constexpr int64_t kNearbyShift = 8;
constexpr int64_t kNearbyWindow = 64;
// Shifts of recent segments are tried where the index finds nothing; so many of them,
// with at least this many equal bytes.
constexpr size_t kRecentDeltas = 8;
constexpr size_t kCarriedMinimum = sizeof(uint64_t);
// Inside a segment's approximate tail, another shift takes over where it saves at least
// this much.
constexpr int64_t kSwitchMargin = 8;
// A look at a random place of OLD may bring this much of it into resident memory (the
// system maps a whole cached folio, up to megabytes, at once), so it is accounted as
// that much work.
constexpr uint64_t kRandomTouchCost = 1 << 20;
// Index slots of this many windows ahead are loaded while the current window is tried.
constexpr int64_t kPrefetchWindows = 4;
// Inside a segment's approximate tail, only candidates this close to the tail's own
// source are tried: a better fit there is a nearby shift (a few bytes inserted, a table
// entry more or less), and those pages are resident already, as the tail's comparison
// read them. Candidates anywhere in OLD cost a random touch each, and so many of them
// that releasing the pages took more time than matching (mariadbd: twice the time).
constexpr int64_t kTailReach = 64 << 10;
// Where a tail's own shift disagrees, shifts this close to it are tried with a word of
// equal bytes: a table with entries inserted or removed fits again a few entries away,
// and when every entry changed a field, the index holds no whole block of it (qemu's
// symbol table: a third fewer difference bytes).
constexpr int64_t kTailShiftReach = 128;

class Matcher {
 public:
  Matcher(ByteView oldBytes, ByteView newBytes, const BlockIndex& index,
          const std::function<void(uint64_t, uint64_t)>& spend, const MatchPolicy& policy)
      : policy_(policy),
        old_(oldBytes.data),
        oldSize_(static_cast<int64_t>(oldBytes.size)),
        new_(newBytes.data),
        newSize_(static_cast<int64_t>(newBytes.size)),
        index_(index),
        block_(static_cast<int64_t>(index.blockSize())),
        spend_(spend) {}

  std::vector<Segment> run();

 private:
  // Length of the common prefix of new_[a..) and old_[b..), at most `limit`.
  int64_t commonLength(int64_t a, int64_t b, int64_t limit);
  // Where an approximate extension from `from` (exclusive start, going forward) with
  // delta `d` is best ended, and the matching bytes it covers.
  int64_t extendForward(int64_t from, int64_t d, int64_t& matches);
  int64_t extendBackward(int64_t from, int64_t floor, int64_t d, int64_t& matches);
  // True when [a, e), moved with `matches` bytes agreeing, saves more than a Move costs
  // over leaving the bytes at their own offset.
  bool worthMoving(int64_t a, int64_t e, int64_t matches);
  uint8_t oldOrZero(int64_t at) const { return at < oldSize_ ? old_[at] : 0; }
  // Tries the window at q; returns the position to continue from, or -1 to roll on.
  int64_t tryAnchor(int64_t q, uint64_t hash);
  // True when the last segment's shift `current` fixes [from, to) at a clearly higher cost
  // than the exact match found there.
  bool clearlyBetter(int64_t from, int64_t to, int64_t current);
  int64_t countAgreeing(int64_t from, int64_t to, int64_t d);
  // Where the last segment should end when a stretch of shift d (0: bytes in place)
  // claims [start, end) of its tail; and the cut itself.
  int64_t splitWithLast(int64_t start, int64_t end, int64_t d);
  // The next position from q on worth a look in the index.
  int64_t nextLookup(int64_t q);
  void cutLast(int64_t split);

  const MatchPolicy policy_;
  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;
  const BlockIndex& index_;
  int64_t block_;
  const std::function<void(uint64_t, uint64_t)>& spend_;

  std::vector<Segment> segments_;
  int64_t covered_ = 0;    // end in NEW of the last segment
  int64_t segmentExactEnd_ = 0;  // end of its exact part: the rest may go to a better fit
  // End in NEW of the last stretch found but not worth a Move: it serves as well where it
  // stands, and is not compared again, which keeps the work linear on repetitive data.
  int64_t settled_ = 0;
  int64_t lastDelta_ = 0;  // src - dst of the last match; a new build keeps its shifts
  std::vector<int64_t> recentDeltas_;  // of the last segments, most recent first, distinct
  void remember(int64_t delta) {
    auto found = std::find(recentDeltas_.begin(), recentDeltas_.end(), delta);
    if (found == recentDeltas_.end()) {
      if (recentDeltas_.size() == kRecentDeltas) recentDeltas_.pop_back();
      recentDeltas_.insert(recentDeltas_.begin(), delta);
    } else {
      std::rotate(recentDeltas_.begin(), found, found + 1);
    }
  }
};

int64_t Matcher::commonLength(int64_t a, int64_t b, int64_t limit) {
  int64_t done = 0;
  while (done < limit) {
    int64_t piece = std::min<int64_t>(limit - done, kComparePiece);
    int64_t i = commonPrefix(new_ + a + done, old_ + b + done, piece);
    spend_(static_cast<uint64_t>(i), static_cast<uint64_t>(a + done + i));
    done += i;
    if (i < piece) return done;
  }
  return done;
}

int64_t Matcher::extendForward(int64_t from, int64_t d, int64_t& matches) {
  int64_t limit = std::min(newSize_, oldSize_ - d);
  ExtensionScore score(policy_);
  int64_t bestEnd = from;
  for (int64_t i = from; i < limit;) {
    if (new_[i] == old_[i + d]) {
      // Runs of agreeing bytes are skipped a word at a time.
      int64_t run = commonLength(i, i + d, limit - i);
      i += run;
      if (score.agree(run)) bestEnd = i;
      continue;
    }
    ++i;
    if (!score.differ()) break;
  }
  matches = score.bestCount;
  return bestEnd;
}

int64_t Matcher::extendBackward(int64_t from, int64_t floor, int64_t d, int64_t& matches) {
  floor = std::max(floor, -d);
  ExtensionScore score(policy_);
  int64_t bestStart = from;
  int64_t i = from - 1;
  for (; i >= floor; --i) {
    if (new_[i] == old_[i + d]) {
      if (score.agree(1)) bestStart = i;
    } else if (!score.differ()) {
      break;
    }
  }
  spend_(static_cast<uint64_t>(from - 1 - i), static_cast<uint64_t>(from));
  matches = score.bestCount;
  return bestStart;
}

bool Matcher::worthMoving(int64_t a, int64_t e, int64_t matches) {
  // Bytes that agree at their own offset cost nothing without the Move. Count them only
  // until the answer is certain, which for unrelated bytes is almost at once.
  int64_t needed = matches - policy_.move - 8;  // the identity must reach this to win
  if (needed <= 0) return false;
  int64_t length = e - a;
  int64_t identical = 0, differing = 0;
  for (int64_t i = a; i < e; ++i) {
    if (new_[i] == oldOrZero(i)) {
      if (++identical >= needed) return false;
    } else if (++differing > length - needed) {
      return true;
    }
  }
  spend_(static_cast<uint64_t>(identical + differing), static_cast<uint64_t>(e));
  return identical < needed;
}

int64_t Matcher::tryAnchor(int64_t q, uint64_t hash) {
  int64_t bestSrc = -1, bestScore = -1;
  auto consider = [&](int64_t s, int64_t minimum) {
    if (std::memcmp(new_ + q, old_ + s, static_cast<size_t>(minimum)) != 0) return;
    int64_t limit = std::min<int64_t>({newSize_ - q - minimum, oldSize_ - s - minimum, kCandidateLookahead});
    int64_t score = commonLength(q + minimum, s + minimum, limit);
    // The shift of the last match wins ties: a new build keeps its shifts.
    if (s - q == lastDelta_) score += kCandidateLookahead;
    if (score > bestScore) {
      bestScore = score;
      bestSrc = s;
    }
  };
  const bool inTail = q < covered_;
  const int64_t tailSource = inTail ? q + static_cast<int64_t>(segments_.back().src - segments_.back().dst) : 0;
  index_.forEachCandidate(hash, [&](uint64_t candidate) {
    int64_t s = static_cast<int64_t>(candidate);
    if (inTail) {
      if (std::abs(s - tailSource) > kTailReach) return;
    } else {
      spend_(kRandomTouchCost, static_cast<uint64_t>(q));
    }
    consider(s, block_);
  });
  // Just past a segment, the next one often has nearly the same shift (a few bytes were
  // inserted or deleted), which the index misses in repetitive data.
  if (!segments_.empty() && q >= covered_ && q - covered_ < kNearbyWindow) {
    for (int64_t k = -kNearbyShift; k <= kNearbyShift; ++k) {
      int64_t s = q + lastDelta_ + k;
      if (k != 0 && s >= 0 && s + block_ <= oldSize_) consider(s, block_);
    }
  }
  // The probes below try shifts the index cannot offer, by one word of equal bytes.
  constexpr int64_t kWord = static_cast<int64_t>(kCarriedMinimum);
  uint64_t head = 0;
  if (bestSrc < 0 && q + kWord <= newSize_) std::memcpy(&head, new_ + q, kCarriedMinimum);
  auto considerWord = [&](int64_t s) {
    if (s < 0 || s + kWord > oldSize_) return;
    uint64_t there;
    std::memcpy(&there, old_ + s, kCarriedMinimum);
    if (there == head) consider(s, kWord);
  };
  // Inside a tail, where its own shift disagrees, the shifts close to it.
  if (bestSrc < 0 && inTail && q + kWord <= newSize_ && new_[q] != old_[tailSource]) {
    // This runs at nearly every differing byte of every tail: one word load per shift.
    for (int64_t s = tailSource - kTailShiftReach; s <= tailSource + kTailShiftReach; ++s) {
      if (s != tailSource) considerWord(s);
    }
  }
  // A new build moves whole stretches by a few distinct amounts, so a shift seen before
  // is tried even where no indexed block matches: code with dense changes rarely holds a
  // whole aligned block unchanged. Not inside a tail, where the shifts close to its own
  // fit better (patches up to 2% smaller) and these probes, one stream through OLD per
  // shift, held a third more of it resident.
  if (bestSrc < 0 && !inTail && q + kWord <= newSize_) {
    for (int64_t delta : recentDeltas_) considerWord(q + delta);
  }
  if (bestSrc < 0) return -1;
  int64_t d = bestSrc - q;
  int64_t exactEnd = q + commonLength(q, bestSrc, std::min(newSize_ - q, oldSize_ - bestSrc));
  if (inTail) {
    // Inside the approximate tail of the last segment: its own shift goes on, and another
    // takes over only where it fixes clearly more bytes than that shift does here.
    int64_t current = static_cast<int64_t>(segments_.back().src - segments_.back().dst);
    if (d == current || !clearlyBetter(q, exactEnd, current)) return exactEnd;
  }
  lastDelta_ = d;
  if (d == 0) {
    // Already in place; no later stretch may claim these bytes.
    if (inTail) cutLast(splitWithLast(segmentExactEnd_, exactEnd, 0));
    settled_ = exactEnd;
    return exactEnd;
  }

  int64_t floor = inTail ? segmentExactEnd_ : std::max(covered_, settled_);
  int64_t exactStart = q;
  while (exactStart > floor && exactStart + d > 0 && new_[exactStart - 1] == old_[exactStart - 1 + d]) --exactStart;
  int64_t forwardMatches = 0, backwardMatches = 0;
  int64_t end = extendForward(exactEnd, d, forwardMatches);
  int64_t start = extendBackward(exactStart, floor, d, backwardMatches);
  int64_t matches = (exactEnd - exactStart) + forwardMatches + backwardMatches;
  int64_t split = -1;
  if (inTail) {
    split = splitWithLast(start, end, d);
    if (split >= end) return end;  // nothing left for the new stretch
    if (split > start) {
      matches -= countAgreeing(start, split, d);
      start = split;
    }
  }
  if (!worthMoving(start, end, matches)) {
    // The tail stays with the last segment; this shift is not tried again within the
    // stretch just compared, which keeps the work linear.
    if (inTail) return end;
    settled_ = end;
    return end;
  }
  if (inTail) cutLast(split);
  segments_.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(start + d), static_cast<uint64_t>(end - start)});
  covered_ = end;
  segmentExactEnd_ = std::max(exactEnd, start);
  remember(d);
  // The tail is searched for stretches that fit better than its own shift.
  return policy_.searchTails ? exactEnd : end;
}

bool Matcher::clearlyBetter(int64_t from, int64_t to, int64_t current) {
  int64_t cost = 0;
  bool previousAgreed = true;
  for (int64_t i = from; i < to; ++i) {
    bool agrees = i + current >= 0 && i + current < oldSize_ && new_[i] == old_[i + current];
    if (!agrees) cost += previousAgreed ? 1 + policy_.runStart : 1;
    previousAgreed = agrees;
  }
  spend_(static_cast<uint64_t>(to - from), static_cast<uint64_t>(to));
  return cost >= kSwitchMargin;
}

int64_t Matcher::countAgreeing(int64_t from, int64_t to, int64_t d) {
  int64_t count = 0;
  for (int64_t i = from; i < to; ++i) count += new_[i] == old_[i + d];
  spend_(static_cast<uint64_t>(to - from), static_cast<uint64_t>(to));
  return count;
}

int64_t Matcher::splitWithLast(int64_t start, int64_t end, int64_t d) {
  // The last segment and a stretch of shift d (0: bytes in place) both claim
  // [start, end): split it where together they agree with most bytes.
  const Segment& last = segments_.back();
  int64_t current = static_cast<int64_t>(last.src - last.dst);
  int64_t from = std::max(start, segmentExactEnd_);
  int64_t to = std::min(covered_, end);
  int64_t score = 0, best = 0, split = from;
  for (int64_t i = from; i < to; ++i) {
    // Moving the split past i hands byte i to the last segment.
    bool withLast = new_[i] == old_[i + current];
    bool withNext = i + d >= 0 && i + d < oldSize_ && new_[i] == old_[i + d];
    score += (withLast ? 1 : 0) - (withNext ? 1 : 0);
    if (score > best) {
      best = score;
      split = i + 1;
    }
  }
  spend_(static_cast<uint64_t>(std::max<int64_t>(to - from, 0)), static_cast<uint64_t>(to));
  return split;
}

void Matcher::cutLast(int64_t split) {
  Segment& last = segments_.back();
  if (split <= static_cast<int64_t>(last.dst)) {
    segments_.pop_back();  // its start was itself cut to a split, past its exact part
  } else {
    last.length = static_cast<uint64_t>(split) - last.dst;
  }
  covered_ = split;
}

int64_t Matcher::nextLookup(int64_t q) {
  // Inside a segment's tail, a window whose bytes all agree with the segment's shift
  // cannot hold a clearly better match; only windows near a differing byte are looked up.
  if (q >= covered_ || segments_.empty()) return q;
  int64_t current = static_cast<int64_t>(segments_.back().src - segments_.back().dst);
  int64_t limit = std::min(covered_, newSize_ - block_);
  int64_t i = q;
  while (i < limit) {
    int64_t agreeing = commonLength(i, i + current, std::min(block_, limit - i));
    if (agreeing < block_) return i;
    i += 1 + commonLength(i + block_, i + block_ + current, limit - i - block_);
  }
  return std::max(q, limit);
}

std::vector<Segment> Matcher::run() {
  if (newSize_ < block_ || oldSize_ < block_) return {};
  const RollingHash& rolling = index_.hash();
  int64_t q = 0;
  uint64_t hash = rolling.of(new_);
  int64_t lastReport = 0;
  for (;;) {
    // The next windows are most often the next ones looked up.
    uint64_t ahead = hash;
    for (int64_t k = 0; k < kPrefetchWindows && q + k + block_ < newSize_; ++k) {
      ahead = rolling.roll(ahead, new_[q + k], new_[q + k + block_]);
      index_.prefetch(ahead);
    }
    int64_t next = tryAnchor(q, hash);
    // In a tail being searched the window moves on by one byte, but only to the next
    // place worth a look.
    if (next < 0 && q + 1 < covered_) next = q + 1;
    if (next >= 0) {
      q = nextLookup(next);
      if (q + block_ > newSize_) break;
      hash = rolling.of(new_ + q);
      continue;
    }
    if (q + block_ >= newSize_) break;
    hash = rolling.roll(hash, new_[q], new_[q + block_]);
    ++q;
    if (q - lastReport >= (1 << 16)) {
      spend_(static_cast<uint64_t>(q - lastReport), static_cast<uint64_t>(q));
      lastReport = q;
    }
  }
  return std::move(segments_);
}

}  // namespace

std::vector<Segment> findSegments(ByteView oldBytes, ByteView newBytes, const BlockIndex& index,
                                  const std::function<void(uint64_t, uint64_t)>& spend, const MatchPolicy& policy) {
  return Matcher(oldBytes, newBytes, index, spend, policy).run();
}
