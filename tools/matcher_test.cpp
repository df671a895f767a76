#include "tools/matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_bytes.h"

namespace {

std::vector<Segment> match(const std::string& oldContent, const std::string& newContent) {
  BlockIndex index;
  auto view = [](const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; };
  index.build(view(oldContent).data, oldContent.size(), 16, [](uint64_t) {});
  return findSegments(view(oldContent), view(newContent), index, [](uint64_t, uint64_t) {});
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

}  // namespace

void PrintTo(const Segment& s, std::ostream* out) { *out << "{" << s.dst << ", " << s.src << ", " << s.length << "}"; }
