#include "engine/file_stream.h"

#include <gtest/gtest.h>

#include "tests/run_program.h"

namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("f");
    writeFile(path_, "0123456789");
    ASSERT_TRUE(stream_.open(toWidePath(path_), platform::FileAccess::ReadWrite));
  }
  TempDir dir_;
  std::string path_;
  FileStream stream_;
};

TEST_F(FileStreamTest, ScatteredSmallWritesKeepTheBytesBetweenThem) {
  ASSERT_TRUE(stream_.seek(1, SeekFrom::Start));
  ASSERT_TRUE(stream_.write("a", 1));
  ASSERT_TRUE(stream_.seek(3, SeekFrom::Current));  // leaves 2..4 as they are
  ASSERT_TRUE(stream_.write("b", 1));
  ASSERT_TRUE(stream_.seek(12, SeekFrom::Start));  // past the end: a gap of zero bytes
  ASSERT_TRUE(stream_.write("c", 1));
  EXPECT_EQ(stream_.tell(), 13);
  char back[13];
  ASSERT_TRUE(stream_.seek(0, SeekFrom::Start));
  ASSERT_EQ(stream_.read(back, sizeof back), 13);  // reads see what is still buffered
  EXPECT_EQ(std::string(back, 13), std::string("0a234b6789\0\0c", 13));
  ASSERT_TRUE(stream_.close());
  EXPECT_EQ(readFile(path_), std::string("0a234b6789\0\0c", 13));
}

TEST_F(FileStreamTest, WritesOutsideTheWindowAndLargeWritesLandInOrder) {
  std::string large(FileStream::kWindowSize, 'L');
  ASSERT_TRUE(stream_.write("x", 1));
  ASSERT_TRUE(stream_.seek(FileStream::kWindowSize + 5, SeekFrom::Start));
  ASSERT_TRUE(stream_.write("y", 1));
  ASSERT_TRUE(stream_.seek(2, SeekFrom::Start));
  ASSERT_TRUE(stream_.write(large.data(), large.size()));
  EXPECT_EQ(stream_.length(), static_cast<int64_t>(FileStream::kWindowSize + 6));
  ASSERT_TRUE(stream_.close());
  EXPECT_EQ(readFile(path_), std::string("x1") + large + std::string("\0\0\0y", 4));
}

TEST_F(FileStreamTest, SeekRefusesPositionsOutsideTheSignedRange) {
  ASSERT_TRUE(stream_.seek(4, SeekFrom::Start));
  EXPECT_FALSE(stream_.seek(-5, SeekFrom::Current));
  EXPECT_FALSE(stream_.seek(INT64_MAX, SeekFrom::Current));
  EXPECT_EQ(stream_.tell(), 4);
  EXPECT_TRUE(stream_.seek(-1, SeekFrom::End));
  EXPECT_EQ(stream_.tell(), 9);
}

TEST_F(FileStreamTest, SetLengthKeepsThePosition) {
  ASSERT_TRUE(stream_.seek(8, SeekFrom::Start));
  ASSERT_TRUE(stream_.setLength(3));
  EXPECT_EQ(stream_.tell(), 8);
  EXPECT_EQ(stream_.length(), 3);
}

}  // namespace
