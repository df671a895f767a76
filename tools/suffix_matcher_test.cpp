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

// `unit` repeated to `size` bytes.
std::string repeated(const std::string& unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

TEST(SuffixMatcher, WorkStaysLinearOnRepetitiveData) {
  // A run of one value, a short pattern and a block repeated, each with one byte
  // inserted, one deleted or a few changed: at every place the longest match is the
  // whole rest of the run, and comparing it again at each byte is quadratic work (1.7 *
  // 10^10 bytes here for the zeros with an insertion, where 9 to 23 per byte are done now). The work the matcher reports counts
  // every byte it compares, in searches, extensions and its check of each Move.
  constexpr size_t kSize = 256 * 1024;
  constexpr uint64_t kWorkPerByte = 16;  // of OLD and NEW, for each policy
  const std::string block = pattern(4096, 7);
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"zeros", std::string(kSize, '\0')},
      {"a 7-byte pattern", repeated("\x11\x52\x93\xd4\x15\x56\x97", kSize)},
      {"a 4 KiB block", repeated(block, kSize)},
  };
  for (const auto& [runName, oldContent] : runs) {
    std::string changed = oldContent;
    for (size_t at = kSize / 6; at < kSize; at += kSize / 6) changed[at] = '\xff';
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"a byte inserted", oldContent.substr(0, kSize / 2) + "\xff" + oldContent.substr(kSize / 2)},
        {"a byte deleted", oldContent.substr(0, kSize / 2) + oldContent.substr(kSize / 2 + 1)},
        {"five bytes changed", changed},
    };
    for (const auto& [editName, newContent] : edits) {
      SCOPED_TRACE(runName + " with " + editName);
      SuffixArray suffixes;
      ASSERT_TRUE(suffixes.build(view(oldContent).data, oldContent.size()));
      uint64_t work = 0;
      for (const MatchPolicy& policy : {kDifferenceFixes, kStrictDifferenceFixes}) {
        findSegmentsBySuffixArray(view(oldContent), view(newContent), suffixes,
                                  [&](uint64_t spent, uint64_t) { work += spent; }, policy);
      }
      EXPECT_LE(work, 2 * kWorkPerByte * (oldContent.size() + newContent.size()));
    }
  }
}

}  // namespace
