#include "tools/matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// An approximate extension stops once its score has fallen this far below its best,
// that is after a run of mostly differing bytes about this long.
constexpr int64_t kDropTolerance = 48;
// A mismatch that starts a run of differing bytes costs a Write's overhead as well.
constexpr int64_t kRunStartPenalty = 3;
// Exact comparisons report their progress in pieces of this size.
constexpr uint64_t kComparePiece = 4 << 20;
// How far a candidate's exact match is followed when choosing between candidates.
constexpr uint64_t kCandidateLookahead = 4096;
// Right after a segment, shifts this close to its own are tried as well, within this
// many bytes of its end.
constexpr int64_t kNearbyShift = 8;
constexpr int64_t kNearbyWindow = 64;
// A look at a random place of OLD may bring this much of it into resident memory (the
// system maps a whole cached folio, up to megabytes, at once), so it is accounted as
// that much work.
constexpr uint64_t kRandomTouchCost = 1 << 20;

// Scores an approximate extension as bsdiff does: +1 for each agreeing byte, -1 for each
// differing one and a Write's overhead for each run of differing bytes; and remembers
// where the score was best.
struct ExtensionScore {
  int64_t score = 0;
  int64_t best = 0;
  int64_t count = 0;      // agreeing bytes so far
  int64_t bestCount = 0;  // agreeing bytes up to the best point
  bool previousAgreed = true;

  // True when the score is at a new best.
  bool agree(int64_t bytes) {
    score += bytes;
    count += bytes;
    previousAgreed = true;
    if (score <= best) return false;
    best = score;
    bestCount = count;
    return true;
  }
  // False once the score has fallen too far below its best to recover.
  bool differ() {
    score -= previousAgreed ? 1 + kRunStartPenalty : 1;
    previousAgreed = false;
    return score >= best - kDropTolerance;
  }
};

class Matcher {
 public:
  Matcher(ByteView oldBytes, ByteView newBytes, const BlockIndex& index,
          const std::function<void(uint64_t, uint64_t)>& spend)
      : old_(oldBytes.data),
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

  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;
  const BlockIndex& index_;
  int64_t block_;
  const std::function<void(uint64_t, uint64_t)>& spend_;

  std::vector<Segment> segments_;
  int64_t covered_ = 0;    // end in NEW of the last segment
  // End in NEW of the last stretch found but not worth a Move: it serves as well where it
  // stands, and is not compared again, which keeps the work linear on repetitive data.
  int64_t settled_ = 0;
  int64_t lastDelta_ = 0;  // src - dst of the last match; a new build keeps its shifts
};

int64_t Matcher::commonLength(int64_t a, int64_t b, int64_t limit) {
  int64_t done = 0;
  while (done < limit) {
    int64_t piece = std::min<int64_t>(limit - done, kComparePiece);
    int64_t i = 0;
    const uint8_t* x = new_ + a + done;
    const uint8_t* y = old_ + b + done;
    for (; i + 8 <= piece; i += 8) {
      uint64_t u, v;
      std::memcpy(&u, x + i, 8);
      std::memcpy(&v, y + i, 8);
      if (u != v) {
        i += std::countr_zero(u ^ v) / 8;
        spend_(static_cast<uint64_t>(i), static_cast<uint64_t>(a + done + i));
        return done + i;
      }
    }
    while (i < piece && x[i] == y[i]) ++i;
    spend_(static_cast<uint64_t>(i), static_cast<uint64_t>(a + done + i));
    done += i;
    if (i < piece) return done;
  }
  return done;
}

int64_t Matcher::extendForward(int64_t from, int64_t d, int64_t& matches) {
  int64_t limit = std::min(newSize_, oldSize_ - d);
  ExtensionScore score;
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
  ExtensionScore score;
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
  int64_t needed = matches - kMoveCost - 8;  // the identity must reach this to win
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
  auto consider = [&](int64_t s) {
    if (std::memcmp(new_ + q, old_ + s, static_cast<size_t>(block_)) != 0) return;
    int64_t limit = std::min<int64_t>({newSize_ - q - block_, oldSize_ - s - block_, kCandidateLookahead});
    int64_t score = commonLength(q + block_, s + block_, limit);
    // The shift of the last match wins ties: a new build keeps its shifts.
    if (s - q == lastDelta_) score += kCandidateLookahead;
    if (score > bestScore) {
      bestScore = score;
      bestSrc = s;
    }
  };
  index_.forEachCandidate(hash, [&](uint64_t candidate) {
    spend_(kRandomTouchCost, static_cast<uint64_t>(q));
    consider(static_cast<int64_t>(candidate));
  });
  // Just past a segment, the next one often has nearly the same shift (a few bytes were
  // inserted or deleted), which the index misses in repetitive data.
  if (!segments_.empty() && q - covered_ < kNearbyWindow) {
    for (int64_t k = -kNearbyShift; k <= kNearbyShift; ++k) {
      int64_t s = q + lastDelta_ + k;
      if (k != 0 && s >= 0 && s + block_ <= oldSize_) consider(s);
    }
  }
  if (bestSrc < 0) return -1;
  int64_t d = bestSrc - q;
  int64_t exactEnd = q + block_ + commonLength(q + block_, bestSrc + block_, std::min(newSize_ - q, oldSize_ - bestSrc) - block_);
  lastDelta_ = d;
  if (d == 0) return exactEnd;  // already in place

  int64_t floor = std::max(covered_, settled_);
  int64_t exactStart = q;
  while (exactStart > floor && exactStart + d > 0 && new_[exactStart - 1] == old_[exactStart - 1 + d]) --exactStart;
  int64_t forwardMatches = 0, backwardMatches = 0;
  int64_t end = extendForward(exactEnd, d, forwardMatches);
  int64_t start = extendBackward(exactStart, floor, d, backwardMatches);
  int64_t matches = (exactEnd - exactStart) + forwardMatches + backwardMatches;
  if (!worthMoving(start, end, matches)) {
    settled_ = end;
    return end;
  }
  segments_.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(start + d), static_cast<uint64_t>(end - start)});
  covered_ = end;
  return end;
}

std::vector<Segment> Matcher::run() {
  if (newSize_ < block_ || oldSize_ < block_) return {};
  const RollingHash& rolling = index_.hash();
  int64_t q = 0;
  uint64_t hash = rolling.of(new_);
  int64_t lastReport = 0;
  for (;;) {
    int64_t next = tryAnchor(q, hash);
    if (next >= 0) {
      q = next;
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
                                  const std::function<void(uint64_t, uint64_t)>& spend) {
  return Matcher(oldBytes, newBytes, index, spend).run();
}
