#include "engine/target_operations.h"

#include <gtest/gtest.h>

#include "tests/run_program.h"

namespace {

// In the 0 to 3 case with C + 1 bytes, chunk 0 starts at offset (C + 1) - 0 - C = 1 and writes
// from 4 up, so source byte 0 is still intact when the short chunk reads it.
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
    // Must stop the test on a mismatch, since the loop below indexes c.chunks up to count.
    ASSERT_EQ(count, static_cast<int64_t>(c.chunks.size()));
    for (int64_t i = 0; i < count; ++i) {
      MoveChunk got = moveChunk(c.source, c.destination, c.length, i);
      EXPECT_EQ(got.source, c.chunks[i].source) << "chunk " << i;
      EXPECT_EQ(got.destination, c.chunks[i].destination) << "chunk " << i;
      EXPECT_EQ(got.length, c.chunks[i].length) << "chunk " << i;
    }
  }
}

TEST(TargetOperationsTest, BytesPastTheEnd) {
  const std::string base = "abcdef";
  struct Case {
    const char* name;
    IoStatus (*run)(TargetOperations&);
    std::string expected;
  } cases[] = {
      {"write past the end leaves zeros",
       [](TargetOperations& t) { return t.writeBytes(8, reinterpret_cast<const uint8_t*>("xy"), 2); },
       std::string("abcdef\0\0xy", 10)},
      {"add across the end counts the missing bytes as zero",
       [](TargetOperations& t) { return t.addBytes(5, reinterpret_cast<const uint8_t*>("\x01\x02"), 2); },
       std::string("abcdeg\x02", 7)},
      {"resize cuts", [](TargetOperations& t) { return t.resizeTarget(2); }, "ab"},
      {"resize grows with zeros", [](TargetOperations& t) { return t.resizeTarget(8); }, std::string("abcdef\0\0", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("f"), base);
    FileStream stream{platform::systemFileOps()};
    ASSERT_TRUE(stream.open(toWidePath(dir.file("f")), platform::FileAccess::ReadWrite));
    TargetOperations target(stream);
    ASSERT_TRUE(target.prepare());
    EXPECT_EQ(c.run(target), IoStatus::Ok);
    ASSERT_TRUE(stream.close());
    EXPECT_EQ(readFile(dir.file("f")), c.expected);
  }
}

TEST(TargetOperationsTest, ReadsPastTheEndAreZerosAndSeeBufferedWrites) {
  TempDir dir;
  writeFile(dir.file("f"), "abcdef");
  FileStream stream{platform::systemFileOps()};
  ASSERT_TRUE(stream.open(toWidePath(dir.file("f")), platform::FileAccess::ReadWrite));
  TargetOperations target(stream);
  ASSERT_TRUE(target.prepare());
  ASSERT_EQ(target.writeBytes(1, reinterpret_cast<const uint8_t*>("Z"), 1), IoStatus::Ok);
  uint8_t got[8];
  ASSERT_EQ(target.readZeroPadded(0, got, sizeof got), IoStatus::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got), std::string("aZcdef\0\0", 8));
  ASSERT_EQ(target.readZeroPadded(100, got, 3), IoStatus::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), std::string(3, '\0'));
}

}  // namespace
