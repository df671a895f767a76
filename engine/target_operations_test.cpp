#include "engine/target_operations.h"

#include <gtest/gtest.h>

#include "tests/run_program.h"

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

}  // namespace
