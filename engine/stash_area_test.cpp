// The stash area: its size for a patch, and what it tells of a batch's stash after a
// crash (in the area, in the target, neither, damage).

#include "engine/stash_area.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

TEST(StashArea, HoldsTwoStepsOfTheMoveThatStashesMost) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() - 510;
  struct Case {
    const char* what;
    int64_t longestTarget, largestSelfStash, largestPairStash;
    int64_t expected;
  } cases[] = {
      {"no move stashes", 10 * kKiB * kKiB, 0, 0, 8 * kKiB},
      {"a move by 2688 bytes: two steps of 512 KiB + 2688, the second stashing the shift too",
       10 * kKiB * kKiB, 512 * kKiB, 1024 * kKiB + 2688, 1024 * kKiB + 4 * kKiB},
      {"twice one step's own overlap is more than two steps stash (a move of one step)", 10 * kKiB * kKiB,
       300 * kKiB + 1, 400 * kKiB, 2 * 304 * kKiB},
      {"a short target bounds both", 100 * kKiB, 512 * kKiB, 1024 * kKiB + 2688, 200 * kKiB},
      {"never more than the bound", 10 * kKiB * kKiB, 3 * kKiB * kKiB, 5 * kKiB * kKiB, StashArea::kMaxSize},
      {"a length near 2^63 (a damaged patch's)", kHuge, 512 * kKiB, 1024 * kKiB, 1024 * kKiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StashArea::sizeFor(c.longestTarget, c.largestSelfStash, c.largestPairStash), c.expected) << c.what;
  }
}

// A target holding `original` and an empty journal with a stash area of `size` bytes.
struct Files {
  Files(const std::string& original, int64_t size) : target(file), area(target, journal, buffer.data(), size) {
    writeFile(dir.file("target"), original);
    JournalHeader header;
    header.stashSize = size;
    ready = file.open(toWidePath(dir.file("target")), platform::FileAccess::ReadWrite) && target.prepare() &&
            journal.create(toWidePath(dir.file("journal")), header, platform::kNoFile) && buffer.data() != nullptr;
    EXPECT_TRUE(ready);
  }
  TempDir dir;
  FileStream file{platform::systemFileOps()};
  TargetOperations target;
  Journal journal{platform::systemFileOps()};
  ChunkBuffer buffer{platform::systemFileOps()};
  StashArea area;
  bool ready = false;
};

// A batch stashes two extents (steps 0 and 1 clobber them) and holds a third in its
// undo; then something happens before recovery looks at the area and the target.
TEST(StashArea, TellsWhereABatchsStashIs) {
  constexpr int64_t kSize = 8192;
  const std::string original = pattern(6000);
  struct Row {
    const char* what;
    void (*meanwhile)(StashArea& area, TargetOperations& target, BatchBegin& begin);
    bool inArea, inTarget;
    RunFailure::Source failure = RunFailure::Source::None;
  } rows[] = {
      {"nothing: both hold it", [](StashArea&, TargetOperations&, BatchBegin&) {}, true, true},
      {"the batch ran: only the area holds it",
       [](StashArea&, TargetOperations& t, BatchBegin&) {
         EXPECT_EQ(t.writeBytes(1000, reinterpret_cast<const uint8_t*>("xy"), 2), IoStatus::Ok);
       },
       true, false},
      {"a later batch took the area",
       [](StashArea& a, TargetOperations&, BatchBegin&) {
         BatchBegin later;
         later.extents = {{4000, 100, 0, 0, false}};
         uint64_t sum = 0;
         RunFailure f;
         EXPECT_TRUE(a.write(later, sum, f));
       },
       false, true},
      {"a change inside the undo extent tells nothing",
       [](StashArea&, TargetOperations& t, BatchBegin&) {
         EXPECT_EQ(t.writeBytes(3010, reinterpret_cast<const uint8_t*>("z"), 1), IoStatus::Ok);
       },
       true, true},
      {"an extent that lies past the area is damage",
       [](StashArea&, TargetOperations&, BatchBegin& b) { b.extents[1].stashOffset = kSize - 10; }, false, false,
       RunFailure::Source::Damaged},
      {"an extent longer than a chunk is damage",
       [](StashArea&, TargetOperations&, BatchBegin& b) { b.extents[0].length = kChunkSize + 1; }, false, false,
       RunFailure::Source::Damaged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Files files(original, kSize);
    ASSERT_TRUE(files.ready);

    BatchBegin begin;
    begin.extents = {{1000, 500, 0, 0, false}, {2000, 300, 500, 1, false}, {3000, 100, 0, 1, true}};
    begin.stashLength = 800;
    RunFailure failure;
    ASSERT_TRUE(files.area.write(begin, begin.stashChecksum, failure));
    row.meanwhile(files.area, files.target, begin);
    ASSERT_TRUE(files.file.flush());
    bool inArea = false, inTarget = false;
    bool read = files.area.holds(begin, false, inArea, failure) && files.area.holds(begin, true, inTarget, failure);
    EXPECT_EQ(read, row.failure == RunFailure::Source::None);
    EXPECT_EQ(failure.source, row.failure);
    if (!read) continue;
    EXPECT_EQ(inArea, row.inArea);
    EXPECT_EQ(inTarget, row.inTarget);
  }
}

// A step that stopped midway gets back, from the area, exactly the stashed bytes it
// clobbers: not another step's, not those its own undo holds.
TEST(StashArea, RestoresOnlyTheStepsOwnStash) {
  const std::string original = pattern(4000);
  Files files(original, 8192);
  ASSERT_TRUE(files.ready);
  BatchBegin begin;
  begin.extents = {{100, 50, 0, 0, false}, {200, 50, 50, 1, false}, {300, 50, 0, 1, true}};
  RunFailure failure;
  ASSERT_TRUE(files.area.write(begin, begin.stashChecksum, failure));
  const std::string junk(400, 'j');
  ASSERT_EQ(files.target.writeBytes(0, reinterpret_cast<const uint8_t*>(junk.data()), 400), IoStatus::Ok);
  ASSERT_TRUE(files.area.restore(begin, 1, failure));
  ASSERT_TRUE(files.file.flush());
  std::string expected = junk + original.substr(400);
  expected.replace(200, 50, original.substr(200, 50));
  EXPECT_TRUE(readFile(files.dir.file("target")) == expected);
}

}  // namespace
