#include "tools/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/test_bytes.h"

namespace {

std::vector<Segment> match(const std::string& oldContent, const std::string& newContent,
                           const MatchPolicy& policy = kLiteralFixes) {
  BlockIndex index;
  auto view = [](const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; };
  index.build(view(oldContent).data, oldContent.size(), 16, [](uint64_t) {});
  return findSegments(view(oldContent), view(newContent), index, [](uint64_t, uint64_t) {}, policy);
}

// `s` with `delta` added to the bytes at the offsets in `offsets` of every `period`.
std::string altered(std::string s, size_t period, const std::vector<size_t>& offsets, int delta = 1) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::find(offsets.begin(), offsets.end(), i % period) != offsets.end()) s[i] = static_cast<char>(s[i] + delta);
  }
  return s;
}

TEST(Matcher, FindsStretchesAtOtherOffsets) {
  const std::string a = pattern(20000, 1), b = pattern(3000, 2);
  std::string sparse = b + a;  // a shifted by 3000 with every 50th byte changed
  for (size_t i = 3025; i < sparse.size(); i += 50) sparse[i] = static_cast<char>(sparse[i] ^ 1);
  std::string zeros(4000, '\0');
  struct Row {
    std::string name;
    std::string oldContent, newContent;
    std::vector<Segment> expected;
  };
  const std::vector<Row> rows = {
      {"identical: nothing to move", a, a, {}},
      {"unrelated", a, b, {}},
      {"insertion shifts the rest", a, a.substr(0, 5000) + b + a.substr(5000), {{8000, 5000, 15000}}},
      {"deletion shifts the rest", a, a.substr(0, 5000) + a.substr(8000), {{5000, 8000, 12000}}},
      {"blocks swapped", a.substr(0, 10000) + b, b + a.substr(0, 10000), {{0, 10000, 3000}, {3000, 0, 10000}}},
      // One Move carries the whole shifted stretch across its sparse differences.
      {"sparse differences", a, sparse, {{3000, 0, 20000}}},
      // Equal bytes at the same offset are free; zeros found elsewhere are not moved.
      {"runs that stand where they were", zeros + a, zeros + b + a.substr(3000), {}},
      {"too short to pay for a Move", a, b.substr(0, 1000) + a.substr(7000, 30) + b.substr(1000), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(match(row.oldContent, row.newContent), row.expected);
  }
}

TEST(Matcher, FollowsSmallShiftChangesInRepetitiveData) {
  // Lines that differ only in their numbers: a window of text recurs all over OLD, and
  // a shift that changes by a byte must still be followed, not traded for a wrong line.
  std::string oldText, newText;
  for (int i = 1; i <= 200; ++i) {
    std::string line = "line " + std::to_string(i) + " of the sample document, version one\n";
    oldText += line;
    if (i == 51) newText += "A paragraph that only the new version has.\n";
    newText += i == 120 ? "row" + line.substr(4) : line;
  }
  std::vector<Segment> segments = match(oldText, newText);
  // The lines before the insertion stand where they were and need no segment.
  uint64_t covered = newText.find("A paragraph");
  for (const Segment& s : segments) covered += s.length;
  EXPECT_EQ(segments.size(), 2u);
  EXPECT_GE(covered + 100, newText.size()) << "all but the edits comes from two shifted stretches";
}

TEST(Matcher, DifferencePolicyReachesAcrossDenseRegularDifferences) {
  // A shifted table whose entries all changed by one amount in two bytes of eight (a
  // table of addresses in a new build): too dense for literal fixes to pay, but a
  // difference stream fixes it cheaply, so one segment carries it.
  const std::string a = pattern(20000, 1);
  const std::string newContent = pattern(3000, 2) + a.substr(0, 10000) + altered(a.substr(10000), 8, {1, 4});
  std::vector<Segment> literal = match(a, newContent, kLiteralFixes);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_LT(literal[0].length, 11000u) << "literal fixes stop where the dense differences begin";
  EXPECT_EQ(match(a, newContent, kDifferenceFixes), (std::vector<Segment>{{3000, 0, 20000}}));
}

TEST(Matcher, TailSearchHandsASimilarStretchToAnExactOne) {
  // OLD holds A and a variant of it; NEW holds A twice. Following the first A's shift,
  // NEW's second A meets the variant (three bytes in four agree), but OLD's A itself
  // fits it exactly: the first segment is cut where its exact part ends (the variant
  // agrees with A's first two bytes) and OLD's A carries the rest.
  const std::string a = pattern(6000, 1);
  const std::string oldContent = a + altered(a, 4, {2}, 7);
  const std::string newContent = pattern(1000, 2) + a + a;
  EXPECT_EQ(match(oldContent, newContent, kDifferenceFixes), (std::vector<Segment>{{1000, 0, 6002}, {7002, 2, 5998}}));
  // Without the tail search the stretch goes on across the variant.
  EXPECT_EQ(match(oldContent, newContent, {12, 0, 96, false}), (std::vector<Segment>{{1000, 0, 11998}}));
}

TEST(Matcher, TailRealignsATableWithAnEntryInserted) {
  // A table of 24-byte entries: a flag byte, an 8-byte value of the entry's own, seven
  // constant bytes, another flag byte, seven more constant bytes. Past the first hundred
  // entries NEW changed both flags, and one entry was inserted. At the old alignment the
  // entries still agree in more than half their bytes, so the segment goes on; at the
  // right one, no 16 bytes recur unchanged, so the index never offers that shift.
  auto table = [](size_t count, size_t inserted, size_t changedFrom) {
    std::string t;
    for (size_t i = 0; i < count; ++i) {
      uint64_t k = i < inserted ? i : i - 1;
      if (i == inserted) k = 7777;  // the new entry
      const char flag = i >= changedFrom ? 'F' : 'f';
      t += flag;
      uint64_t value = (k + 1) * 0x9E3779B97F4A7C15ull;
      t.append(reinterpret_cast<const char*>(&value), 8);
      t += "ABCDEFG" + std::string(1, flag) + "hijklmn";
    }
    return t;
  };
  const std::string newContent = pattern(1000, 2) + table(401, 200, 100);
  std::vector<Segment> segments = match(table(400, 400, 400), newContent, kDifferenceFixes);
  const uint64_t late = 1000 + 300 * 24;  // an entry well after the inserted one
  auto holding = std::find_if(segments.begin(), segments.end(),
                              [&](const Segment& s) { return s.dst <= late && late < s.dst + s.length; });
  ASSERT_NE(holding, segments.end()) << "no segment carries the entries after the inserted one";
  EXPECT_EQ(static_cast<int64_t>(holding->src - holding->dst), -1000 - 24) << "they are carried at the shift that realigns them";
}

TEST(Matcher, SegmentsStayOrderedDisjointAndInsideBothFiles) {
  // Shifts that change every few hundred bytes, dense and sparse differences, repeated
  // content: every policy must still give segments the planner and encoder can use.
  const std::string a = pattern(40000, 1), b = pattern(40000, 3);
  std::string shuffled;
  for (size_t at = 0; at + 700 <= a.size(); at += 1300) shuffled += a.substr(at, 700) + b.substr(at, 37);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {a, shuffled},
      {a + altered(a, 5, {0, 3}), altered(shuffled, 16, {1}) + a},
      {a.substr(0, 9000) + std::string(5000, '\0') + a, b.substr(0, 100) + a.substr(0, 20000) + altered(a, 24, {2, 3, 9})},
  };
  for (const MatchPolicy& policy : {kLiteralFixes, kDifferenceFixes}) {
    for (size_t row = 0; row < pairs.size(); ++row) {
      SCOPED_TRACE("pair " + std::to_string(row) + (policy.searchTails ? ", difference fixes" : ", literal fixes"));
      const auto& [oldContent, newContent] = pairs[row];
      uint64_t previousEnd = 0;
      for (const Segment& s : match(oldContent, newContent, policy)) {
        EXPECT_GT(s.length, 0u);
        EXPECT_GE(s.dst, previousEnd);
        EXPECT_LE(s.dst + s.length, newContent.size());
        EXPECT_LE(s.src + s.length, oldContent.size());
        previousEnd = s.dst + s.length;
      }
    }
  }
}

}  // namespace

void PrintTo(const Segment& s, std::ostream* out) { *out << "{" << s.dst << ", " << s.src << ", " << s.length << "}"; }
