#include "tools/suffix_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_bytes.h"

void PrintTo(const Segment& s, std::ostream* out);

namespace {

ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<Segment> match(const std::string& oldContent, const std::string& newContent,
                           const MatchPolicy& policy = kDifferenceFixes) {
  SuffixArray suffixes;
  EXPECT_TRUE(suffixes.build(view(oldContent).data, oldContent.size()));
  return findSegmentsBySuffixArray(view(oldContent), view(newContent), suffixes, [](uint64_t, uint64_t) {}, policy);
}

// `s` with a byte changed every `stride` bytes from `from` on.
std::string changedEvery(std::string s, size_t from, size_t stride) {
  for (size_t i = from; i < s.size(); i += stride) s[i] = static_cast<char>(s[i] ^ 0x5A);
  return s;
}

TEST(SuffixMatcher, FindsShiftedStretches) {
  const std::string a = pattern(20000, 1), b = pattern(3000, 2);
  struct Row {
    std::string name;
    std::string oldContent, newContent;
    std::vector<Segment> expected;
  };
  const std::vector<Row> rows = {
      {"identical: nothing to move", a, a, {}},
      {"unrelated", a, b, {}},
      // Bytes before the insertion stand where they were; the rest is one Move.
      {"an insertion realigns the rest", a, a.substr(0, 5000) + b + a.substr(5000), {{8000, 5000, 15000}}},
      {"a deletion realigns the rest", a, a.substr(0, 5000) + a.substr(8000), {{5000, 8000, 12000}}},
      // One Move carries it across the changes, which the Adds then fix.
      {"shifted with a byte changed in every 20", a, changedEvery(b + a, 3005, 20), {{3000, 0, 20000}}},
      {"changed in place: no Move", a, changedEvery(a, 7, 12), {}},
      {"blocks swapped", a.substr(0, 10000) + b, b + a.substr(0, 10000), {{0, 10000, 3000}, {3000, 0, 10000}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(match(row.oldContent, row.newContent), row.expected);
  }
}

TEST(SuffixMatcher, SegmentsStayOrderedDisjointAndInsideBothFiles) {
  // Stretches of OLD in another order, repeated, cut short, with dense and sparse
  // changes and runs of zeros: the segments must still be ones the planner can use.
  const std::string a = pattern(40000, 1), b = pattern(40000, 3);
  std::string shuffled;
  for (size_t at = 0; at + 700 <= a.size(); at += 1300) shuffled += a.substr(at, 700) + b.substr(at, 37);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {a, shuffled},
      {a + changedEvery(a, 0, 5), changedEvery(shuffled, 3, 16) + a},
      {a.substr(0, 9000) + std::string(5000, '\0') + a, std::string(7000, '\0') + a.substr(0, 20000) + changedEvery(a, 2, 9)},
  };
  for (const MatchPolicy& policy : {kDifferenceFixes, kStrictDifferenceFixes}) {
    for (size_t row = 0; row < pairs.size(); ++row) {
      SCOPED_TRACE("pair " + std::to_string(row) + ", move cost " + std::to_string(policy.move));
      const auto& [oldContent, newContent] = pairs[row];
      const std::vector<Segment> segments = match(oldContent, newContent, policy);
      EXPECT_FALSE(segments.empty());
      uint64_t previousEnd = 0;
      for (const Segment& s : segments) {
        EXPECT_GT(s.length, 0u);
        EXPECT_NE(s.src, s.dst);
        EXPECT_GE(s.dst, previousEnd);
        EXPECT_LE(s.dst + s.length, newContent.size());
        EXPECT_LE(s.src + s.length, oldContent.size());
        previousEnd = s.dst + s.length;
      }
    }
  }
}

}  // namespace
