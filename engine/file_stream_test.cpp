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

// Additions land on what the file holds at that moment: bytes written just before and
// still buffered, bytes of the file, zeros past its end; across the window's edge too.
TEST_F(FileStreamTest, AdditionsApplyToBufferedFileAndMissingBytes) {
  const uint8_t one[3] = {1, 1, 1};
  const uint8_t wrap[2] = {0xFF, 0x80};
  ASSERT_TRUE(stream_.seek(1, SeekFrom::Start));
  ASSERT_TRUE(stream_.write("ab", 2));
  ASSERT_TRUE(stream_.seek(2, SeekFrom::Start));
  ASSERT_TRUE(stream_.add(one, 3));  // buffered 'b', then the file's '3' and '4'
  ASSERT_TRUE(stream_.seek(8, SeekFrom::Start));
  ASSERT_TRUE(stream_.add(one, 3));  // '8', '9', then one byte past the end
  ASSERT_TRUE(stream_.seek(0, SeekFrom::Start));
  ASSERT_TRUE(stream_.add(wrap, 2));  // '0' - 1 and 'a' + 0x80, mod 256
  ASSERT_TRUE(stream_.seek(FileStream::kWindowSize - 1, SeekFrom::Start));
  ASSERT_TRUE(stream_.add(one, 3));  // starts a new window: zeros past the end
  ASSERT_TRUE(stream_.close());
  std::string expected = std::string("/\xE1" "c455679:") + '\x01';
  expected.resize(FileStream::kWindowSize - 1, '\0');
  expected += std::string(3, '\x01');
  const std::string actual = readFile(path_);
  EXPECT_EQ(actual.substr(0, 11), expected.substr(0, 11));
  EXPECT_TRUE(actual == expected) << "the window past the first bytes differs";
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
