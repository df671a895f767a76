#include "engine/target_operations.h"

#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

TEST(SeekExtending, GrowsWithZeroBytesOnlyWhenShort) {
  struct Case {
    int64_t position;
    std::string expected;
  } cases[] = {
      {4, "abcdef"},                         // inside: nothing written
      {6, "abcdef"},                         // exactly the length
      {7, std::string("abcdef\0", 7)},       // one zero byte
      {16, "abcdef" + std::string(10, '\0')},  // ten zero bytes
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.file("f"), "abcdef");
    FileStream stream;
    ASSERT_TRUE(stream.open(toWidePath(dir.file("f")), platform::FileAccess::ReadWrite));
    ASSERT_TRUE(seekExtending(stream, c.position)) << c.position;
    EXPECT_EQ(stream.tell(), c.position);
    ASSERT_TRUE(stream.close());
    EXPECT_EQ(readFile(dir.file("f")), c.expected) << "position " << c.position;
  }
}

TEST(WriteRepeated, WritesChunkAndRemainder) {
  TempDir dir;
  writeFile(dir.file("f"), "ab");
  FileStream stream;
  ASSERT_TRUE(stream.open(toWidePath(dir.file("f")), platform::FileAccess::ReadWrite));
  ASSERT_TRUE(stream.seek(1, SeekFrom::Start));
  EXPECT_EQ(writeRepeated(stream, kChunkSize + 1, 'z'), IoStatus::Ok);
  EXPECT_EQ(writeRepeated(stream, -3, 'q'), IoStatus::Ok);  // nothing for a negative count
  EXPECT_EQ(stream.tell(), kChunkSize + 2);
  ASSERT_TRUE(stream.close());
  EXPECT_EQ(readFile(dir.file("f")), "a" + std::string(kChunkSize + 1, 'z'));
}

TEST(MoveChunks, NoChunkReadsWhatAnEarlierOneWrote) {
  const int64_t C = kChunkSize;
  struct Case {
    int64_t source, destination, length;
    std::vector<MoveChunk> chunks;  // in the order they are done
  } cases[] = {
      {0, 0, 3 * C, {}},                                      // onto itself: nothing
      {5, 9, 0, {}},                                          // nothing to move
      {C, 0, C, {{C, 0, C}}},                                 // exactly one chunk
      {C + 1, 1, C + 1, {{C + 1, 1, C}, {2 * C + 1, C + 1, 1}}},  // toward the start: lowest first
      {0, 3, C + 1, {{1, 4, C}, {0, 3, 1}}},                  // toward the end: highest first, short one last
      {0, 2 * C, 2 * C, {{C, 3 * C, C}, {0, 2 * C, C}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.destination) + " length " + std::to_string(c.length));
    int64_t count = moveChunkCount(c.source, c.destination, c.length);
    ASSERT_EQ(count, static_cast<int64_t>(c.chunks.size()));
    for (int64_t i = 0; i < count; ++i) {
      MoveChunk got = moveChunk(c.source, c.destination, c.length, i);
      EXPECT_EQ(got.source, c.chunks[i].source) << "chunk " << i;
      EXPECT_EQ(got.destination, c.chunks[i].destination) << "chunk " << i;
      EXPECT_EQ(got.length, c.chunks[i].length) << "chunk " << i;
    }
  }
}

TEST(TargetOperationsTest, CommandsAcrossChunkBoundaries) {
  const size_t C = kChunkSize;
  const std::string base = pattern(3 * C + 10);
  struct Case {
    const char* name;
    IoStatus (*run)(TargetOperations&);
    std::string expected;
  } cases[] = {
      {"move toward the start by one byte, a chunk and one", [](TargetOperations& t) { return t.moveBlock(1, 0, kChunkSize + 1); },
       moved(base, 1, 0, C + 1)},
      {"move toward the end by one byte, two chunks", [](TargetOperations& t) { return t.moveBlock(0, 1, 2 * kChunkSize); },
       moved(base, 0, 1, 2 * C)},
      {"move past the end grows the file", [](TargetOperations& t) { return t.moveBlock(10, 3 * kChunkSize + 100, kChunkSize + 5); },
       moved(base, 10, 3 * C + 100, C + 5)},
      {"move reading past the end reads zeros", [](TargetOperations& t) { return t.moveBlock(3 * kChunkSize, 0, 20); },
       moved(base, 3 * C, 0, 20)},
      {"fill of a chunk and one", [](TargetOperations& t) { return t.fillBlock(7, kChunkSize + 1, 0xAB); },
       with(base, 7, std::string(C + 1, '\xAB'))},
      {"resize cuts", [](TargetOperations& t) { return t.resizeTarget(kChunkSize); }, base.substr(0, C)},
      {"write past the end leaves zeros", [](TargetOperations& t) {
         return t.writeAt(true, 3 * kChunkSize + 20, 2, reinterpret_cast<const uint8_t*>("xy"));
       },
       with(base, 3 * C + 20, "xy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("f"), base);
    FileStream stream;
    ASSERT_TRUE(stream.open(toWidePath(dir.file("f")), platform::FileAccess::ReadWrite));
    TargetOperations target(stream);
    ASSERT_TRUE(target.prepare());
    EXPECT_EQ(c.run(target), IoStatus::Ok);
    ASSERT_TRUE(stream.close());
    EXPECT_TRUE(readFile(dir.file("f")) == c.expected);
  }
}

}  // namespace
