#pragma once

// How both matchers weigh an approximate extension of a stretch: the rule is one, so
// that the two kinds of cover the maker compares differ in how they find stretches only.

#include <cstdint>

#include "tools/matcher.h"

// Scores an approximate extension as bsdiff does: +1 for each agreeing byte, -1 for each
// differing one and the policy's overhead for each run of differing bytes; and
// remembers where the score was best.
struct ExtensionScore {
  explicit ExtensionScore(const MatchPolicy& policy) : policy(policy) {}
  const MatchPolicy& policy;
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
    score -= previousAgreed ? 1 + policy.runStart : 1;
    previousAgreed = false;
    return score >= best - policy.dropTolerance;
  }
};
