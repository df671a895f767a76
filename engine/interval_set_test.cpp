#include "engine/interval_set.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string show(const IntervalSet::Range& r) {
  std::string out = "[";
  out.append(std::to_string(r.start)).append(",").append(std::to_string(r.end)).append(")");
  return out;
}

std::string show(const std::vector<IntervalSet::Range>& ranges) {
  std::string out;
  for (const IntervalSet::Range& r : ranges) out.append(show(r));
  return out;
}

TEST(IntervalSet, AddsMergeWhereRangesTouchInAnyOrder) {
  struct Case {
    std::vector<IntervalSet::Range> added;
    std::string held;  // the whole set, as intersect over everything gives it
  } cases[] = {
      {{{0, 4}, {8, 12}}, "[0,4)[8,12)"},
      {{{0, 4}, {4, 8}}, "[0,8)"},                      // touching at the end
      {{{8, 12}, {0, 4}}, "[0,4)[8,12)"},               // before the others
      {{{8, 12}, {0, 8}}, "[0,12)"},                    // touching from before
      {{{0, 2}, {4, 6}, {8, 10}, {1, 9}}, "[0,10)"},    // one range swallowing three
      {{{0, 2}, {10, 12}, {5, 6}}, "[0,2)[5,6)[10,12)"},  // between two, touching neither
      {{{0, 4}, {1, 2}}, "[0,4)"},                      // inside one
      {{{0, 4}, {6, 6}}, "[0,4)"},                      // empty
  };
  for (const Case& c : cases) {
    IntervalSet set;
    std::string added;
    for (const IntervalSet::Range& r : c.added) {
      set.add(r.start, r.end);
      added.append(show(r));
    }
    EXPECT_EQ(show(set.intersect(-100, 100)), c.held) << "added " << added;
  }
}

TEST(IntervalSet, IntersectAndOverlapsSeeOnlyWhatIsHeld) {
  IntervalSet set;
  set.add(10, 20);
  set.add(30, 40);
  struct Case {
    int64_t start, end;
    std::string parts;
  } cases[] = {
      {0, 10, ""},  {20, 30, ""},          {15, 35, "[15,20)[30,35)"}, {0, 100, "[10,20)[30,40)"},
      {19, 20, "[19,20)"}, {40, 50, ""}, {12, 12, ""},
  };
  for (const Case& c : cases) {
    const std::string asked = show(IntervalSet::Range{c.start, c.end});
    EXPECT_EQ(show(set.intersect(c.start, c.end)), c.parts) << asked;
    EXPECT_EQ(set.overlaps(c.start, c.end), !c.parts.empty()) << asked;
  }
}

TEST(IntervalSet, TwoSetsOverlapOnlyWhereTheyShareAByte) {
  IntervalSet held;
  held.add(10, 20);
  held.add(30, 40);
  struct Case {
    std::vector<IntervalSet::Range> other;
    bool overlaps;
  } cases[] = {
      {{}, false},
      {{{0, 10}, {20, 30}, {40, 50}}, false},  // every gap, touching each side
      {{{0, 5}, {39, 41}}, true},              // only the last range, by a byte
      {{{0, 11}}, true},                       // the first, by a byte
      {{{21, 22}, {25, 31}}, true},            // a later range of the other set
      {{{0, 100}}, true},                      // one range over both
      {{{12, 13}, {14, 15}, {16, 17}}, true},  // several inside one
  };
  for (const Case& c : cases) {
    IntervalSet other;
    for (const IntervalSet::Range& r : c.other) other.add(r.start, r.end);
    EXPECT_EQ(held.overlaps(other), c.overlaps) << show(c.other);
    EXPECT_EQ(other.overlaps(held), c.overlaps) << show(c.other) << ", asked the other way";
  }
  IntervalSet more;
  more.add(5, 10);
  more.add(25, 30);
  held.add(more);
  EXPECT_EQ(show(held.intersect(-100, 100)), "[5,20)[25,40)");
  IntervalSet across;  // one range over a gap, one after everything
  across.add(15, 27);
  across.add(50, 60);
  held.add(across);
  EXPECT_EQ(show(held.intersect(-100, 100)), "[5,40)[50,60)");
}

}  // namespace
