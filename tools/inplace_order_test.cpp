#include "tools/inplace_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

// Runs the Moves on a model of the file, as the applier does: each copies through a
// temporary buffer and grows the file when it writes past the end.
std::string runMoves(std::string file, const std::vector<MoveStep>& moves) {
  for (const MoveStep& m : moves) {
    std::string block = file.substr(m.src, m.length);
    block.resize(m.length, '\0');
    if (m.dst + m.length > file.size()) file.resize(m.dst + m.length, '\0');
    file.replace(m.dst, m.length, block);
  }
  return file;
}

std::string letters(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

struct Row {
  std::string name;
  std::vector<Segment> segments;  // ascending in dst
  size_t size;                    // of OLD and NEW
  size_t parked;
  size_t literal;
  size_t readBack = 0;  // segments whose placed bytes a later Move reads
};

TEST(InPlaceOrder, EverySegmentGetsItsOldSource) {
  const std::vector<Row> rows = {
      {"no segments", {}, 100, 0, 0},
      {"chain shifting up", {{10, 0, 30}, {40, 30, 30}, {70, 60, 30}}, 100, 0, 0},
      {"chain shifting down", {{0, 10, 30}, {30, 40, 30}, {60, 70, 30}}, 100, 0, 0},
      {"overlapping itself", {{5, 0, 90}}, 100, 0, 0},
      {"two blocks swapped", {{0, 50, 40}, {50, 0, 40}}, 100, 1, 0},
      {"three blocks rotated", {{0, 60, 30}, {30, 0, 30}, {60, 30, 30}}, 100, 1, 0},
      {"short blocks swapped", {{0, 50, 20}, {50, 0, 20}}, 100, 0, 1},
      {"two separate cycles",
       {{0, 100, 40}, {100, 0, 40}, {200, 300, 60}, {300, 200, 60}}, 400, 2, 0},
      {"cycle feeding a chain", {{0, 50, 40}, {50, 0, 40}, {90, 45, 10}}, 100, 1, 0},
      // A block shifted toward the end, and copies of some of its bytes put where it
      // began: each copy reads them where the block's Move put them.
      {"a copy of a shifted block's bytes, in the room it leaves", {{20, 70, 30}, {60, 20, 100}}, 200, 0, 0, 1},
      {"two copies of a shifted block's bytes", {{20, 70, 30}, {50, 90, 10}, {60, 20, 100}}, 200, 0, 0, 1},
      // The same, shifted toward the start: the copies land where the block ended.
      {"a copy of a block shifted toward the start", {{20, 60, 100}, {150, 80, 30}}, 200, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string old = letters(row.size);
    InPlacePlan plan = planInPlace(row.segments, row.size, row.size);
    std::string file = runMoves(old, plan.moves);
    size_t literal = 0;
    for (size_t i = 0; i < row.segments.size(); ++i) {
      const Segment& s = row.segments[i];
      if (plan.literal[i]) {
        ++literal;
        continue;
      }
      EXPECT_EQ(file.substr(s.dst, s.length), old.substr(s.src, s.length)) << "segment " << i;
    }
    EXPECT_EQ(literal, row.literal);
    EXPECT_EQ(static_cast<size_t>(std::count(plan.readBack.begin(), plan.readBack.end(), true)), row.readBack);
    EXPECT_EQ(plan.moves.size(), row.segments.size() - row.literal + row.parked);
    EXPECT_EQ(plan.scratchEnd > 0, row.parked > 0);
    // Parked blocks go past the end of both files and nowhere else.
    EXPECT_EQ(file.size(), std::max<size_t>(row.size, plan.scratchEnd));
  }
}

// Layouts of many blocks, some copied from inside others' sources, as an insertion into
// a file with repeated content makes them: whatever cycles they form, each block must
// end up holding its OLD source.
TEST(InPlaceOrder, RandomLayoutsGetTheirOldSources) {
  std::mt19937 random(7);
  size_t readBack = 0, parked = 0;  // so that both ways of breaking a cycle are tried
  for (int layout = 0; layout < 300; ++layout) {
    SCOPED_TRACE(layout);
    const size_t size = 4000;
    std::vector<Segment> segments;
    for (uint64_t at = random() % 40; at < size;) {
      uint64_t length = 5 + random() % (random() % 4 == 0 ? 600 : 60);
      if (at + length > size) break;
      uint64_t src;
      if (!segments.empty() && random() % 3 == 0) {
        // From inside an earlier block's source.
        const Segment& outer = segments[random() % segments.size()];
        length = std::min<uint64_t>(length, outer.length);
        src = outer.src + random() % (outer.length - length + 1);
      } else {
        src = random() % (size - length + 1);
      }
      segments.push_back({at, src, length});
      at += length + random() % 30;
    }
    const std::string old = letters(size);
    InPlacePlan plan = planInPlace(segments, size, size);
    std::string file = runMoves(old, plan.moves);
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      if (!plan.literal[i]) {
        ASSERT_EQ(file.substr(s.dst, s.length), old.substr(s.src, s.length)) << "segment " << i;
      }
      if (plan.readBack[i]) {
        EXPECT_LT(s.length, kMinPiecedMove);
        ++readBack;
      }
    }
    EXPECT_EQ(file.size(), std::max<size_t>(size, plan.scratchEnd));
    if (plan.scratchEnd > 0) ++parked;
  }
  EXPECT_GT(readBack, 0u);
  EXPECT_GT(parked, 0u);
}

}  // namespace
