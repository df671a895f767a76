#include "tools/suffix_array.h"

#include <algorithm>

#include "common/check.h"

// Induced sorting in the way of Nong, Zhang and Chan (2009). A suffix is S-type when it
// is smaller than the one after it, L-type otherwise; the text ends in a virtual sentinel
// smaller than every symbol, so the last suffix is L-type. An LMS position is an S-type
// one right after an L-type one. Once the LMS suffixes are sorted, one pass from the left
// places every L-type suffix and one from the right every S-type suffix. The LMS suffixes
// are sorted by the same induction over their substrings (up to the next LMS position)
// and, where those are not all distinct, by recursing on the string of their names,
// which is at most half as long. The recursion works inside the unused part of the
// array, so that real inputs take no room beyond it but the type bits.

namespace {

constexpr int32_t kEmpty = -1;

class Types {
 public:
  bool allocate(int32_t n) {
    words_ = softArray<uint64_t>(static_cast<size_t>(n) / 64 + 1, true);
    return words_ != nullptr;
  }
  void setS(int32_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  bool s(int32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  bool lms(int32_t i) const { return i > 0 && s(i) && !s(i - 1); }

 private:
  SoftArray<uint64_t> words_;
};

// Each symbol's bucket: where its suffixes begin (heads) or end (tails) in the array.
template <typename Symbol>
void bucketBounds(const Symbol* s, int32_t n, int32_t k, int32_t* bucket, bool tails) {
  std::fill(bucket, bucket + k, 0);
  for (int32_t i = 0; i < n; ++i) ++bucket[s[i]];
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    sum += bucket[c];
    bucket[c] = tails ? sum : sum - bucket[c];
  }
}

// From the LMS suffixes at the tails of their buckets (in their order), places all.
template <typename Symbol>
void induce(const Symbol* s, int32_t* sa, int32_t n, int32_t k, int32_t* bucket, const Types& t) {
  bucketBounds(s, n, k, bucket, false);
  // The suffix before the sentinel comes first in its bucket: it is L-type and is
  // followed by the smallest suffix of all.
  sa[bucket[s[n - 1]]++] = n - 1;
  for (int32_t i = 0; i < n; ++i) {
    int32_t j = sa[i] - 1;
    if (j >= 0 && !t.s(j)) sa[bucket[s[j]]++] = j;
  }
  bucketBounds(s, n, k, bucket, true);
  for (int32_t i = n - 1; i >= 0; --i) {
    int32_t j = sa[i] - 1;
    if (j >= 0 && t.s(j)) sa[--bucket[s[j]]] = j;
  }
}

// Whether the LMS substrings at a and b (each up to and including the next LMS position)
// are equal; the one that reaches the sentinel equals no other.
template <typename Symbol>
bool sameLmsSubstring(const Symbol* s, int32_t n, const Types& t, int32_t a, int32_t b) {
  for (int32_t d = 0;; ++d) {
    if (a + d == n || b + d == n) return false;
    if (s[a + d] != s[b + d] || t.s(a + d) != t.s(b + d)) return false;
    if (d > 0 && (t.lms(a + d) || t.lms(b + d))) return t.lms(a + d) && t.lms(b + d);
  }
}

// Sorts the suffixes of s[0, n), symbols below k, into sa[0, n); sa[n, n + free) is room
// the work may use. The text lies outside sa's n + free slots.
template <typename Symbol>
bool sortSuffixes(const Symbol* s, int32_t* sa, int32_t n, int32_t k, int32_t free) {
  SELFPATCH_ASSERT(n >= 1);
  if (n == 1) {
    sa[0] = 0;
    return true;
  }
  Types t;
  if (!t.allocate(n)) return false;
  for (int32_t i = n - 2; i >= 0; --i) {
    if (s[i] < s[i + 1] || (s[i] == s[i + 1] && t.s(i + 1))) t.setS(i);
  }
  SoftArray<int32_t> ownBucket;
  int32_t end = n + free;  // past the slots this level may use
  int32_t* bucket;
  if (k <= free) {
    end -= k;
    bucket = sa + end;
  } else {
    ownBucket = softArray<int32_t>(static_cast<size_t>(k));
    if (!ownBucket) return false;
    bucket = ownBucket.get();
  }

  // The LMS substrings, sorted by induction and gathered at the front.
  std::fill(sa, sa + n, kEmpty);
  bucketBounds(s, n, k, bucket, true);
  for (int32_t i = 1; i < n; ++i) {
    if (t.lms(i)) sa[--bucket[s[i]]] = i;
  }
  induce(s, sa, n, k, bucket, t);
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (t.lms(sa[i])) sa[m++] = sa[i];
  }
  SELFPATCH_ASSERT(2 * m <= n);

  // Their names, in order of rank: LMS positions are at least two apart, so position p's
  // name fits at m + p / 2. Then in text order, as the reduced string at the end.
  std::fill(sa + m, sa + n, kEmpty);
  int32_t names = 0;
  for (int32_t i = 0; i < m; ++i) {
    if (i == 0 || !sameLmsSubstring(s, n, t, sa[i], sa[i - 1])) ++names;
    sa[m + sa[i] / 2] = names - 1;
  }
  int32_t* reduced = sa + end - m;
  for (int32_t i = n - 1, w = end - 1; i >= m; --i) {
    if (sa[i] != kEmpty) sa[w--] = sa[i];
  }

  // The LMS suffixes in order: directly when their substrings are distinct.
  if (names < m) {
    if (!sortSuffixes(reduced, sa, m, names, end - 2 * m)) return false;
  } else {
    for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
  }
  for (int32_t i = 1, w = 0; i < n; ++i) {
    if (t.lms(i)) reduced[w++] = i;
  }
  for (int32_t i = 0; i < m; ++i) sa[i] = reduced[sa[i]];

  // Each at the tail of its bucket, the last first, then all the others from them.
  std::fill(sa + m, sa + n, kEmpty);
  bucketBounds(s, n, k, bucket, true);
  for (int32_t i = m - 1; i >= 0; --i) {
    int32_t j = sa[i];
    sa[i] = kEmpty;
    sa[--bucket[s[j]]] = j;
  }
  induce(s, sa, n, k, bucket, t);
  return true;
}

}  // namespace

bool SuffixArray::build(const uint8_t* text, uint64_t size) {
  release();
  if (size > kMaxSize) return false;
  if (size == 0) return true;
  SoftArray<int32_t> offsets = softArray<int32_t>(static_cast<size_t>(size));
  if (!offsets || !sortSuffixes(text, offsets.get(), static_cast<int32_t>(size), 256, 0)) return false;
  offsets_ = std::move(offsets);
  size_ = size;
  return true;
}
