#include "engine/file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/io_faults.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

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
  FileStream stream_{IoFaults::files()};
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

// Nearby small writes and additions go out as one write; the clean bytes between two
// that lie more than a page apart are not written again (on a file made durable in
// between, that would write them to the disk a second time).
TEST_F(FileStreamTest, OnlyNearbyChangesShareAWrite) {
  const int64_t farther = static_cast<int64_t>(FileStream::kMaxCleanGap) + 2;
  const uint8_t one[1] = {1};
  IoFaults counted;
  ASSERT_TRUE(stream_.write("a", 1));
  ASSERT_TRUE(stream_.seek(100, SeekFrom::Start));  // near: joins the first
  ASSERT_TRUE(stream_.add(one, 1));
  ASSERT_TRUE(stream_.seek(101 + farther, SeekFrom::Start));  // far: a write of its own
  ASSERT_TRUE(stream_.write("b", 1));
  ASSERT_TRUE(stream_.flush());
  std::vector<size_t> written;
  for (const IoFaults::Call& call : counted.calls()) {
    if (call.kind == IoFaults::Kind::Write) written.push_back(call.size);
  }
  EXPECT_EQ(written, (std::vector<size_t>{101, 1}));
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

// A write that did not reach the file must not be read back as if it had: the bytes
// read around an earlier read are the file's, and stay so.
TEST_F(FileStreamTest, AFailedWriteIsNotReadBack) {
  char got[4];
  ASSERT_EQ(stream_.read(got, 4), 4);
  ASSERT_TRUE(stream_.seek(0, SeekFrom::Start));
  ASSERT_EQ(stream_.read(got, 4), 4);  // near the last one: the bytes around it are kept
  IoFaults faults(IoFaults::Mode::FailOne, 1);  // the first call: the window's write
  ASSERT_TRUE(stream_.seek(2, SeekFrom::Start));
  ASSERT_TRUE(stream_.write("AB", 2));
  EXPECT_FALSE(stream_.flush());
  ASSERT_EQ(faults.calls().size(), 1u);
  ASSERT_TRUE(stream_.seek(0, SeekFrom::Start));
  ASSERT_EQ(stream_.read(got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "0123");
}

// The buffers must stay the file's image whatever comes in between: reads near one
// another up and down the file, writes and additions into bytes read just before, the
// file cut and grown. Every read is checked against a plain string.
TEST_F(FileStreamTest, MixedNearbyOperationsSeeTheFileAsItIs) {
  std::string model = pattern(300000, 7);
  writeFile(path_, model);
  ASSERT_TRUE(stream_.open(toWidePath(path_), platform::FileAccess::ReadWrite));
  uint32_t state = 99;
  auto next = [&state](uint32_t range) {
    state = state * 1664525 + 1013904223;
    return (state >> 8) % range;
  };
  int64_t at = 150000;
  for (int i = 0; i < 20000; ++i) {
    // Mostly near the last operation, now and then anywhere, up or down.
    at = next(10) == 0 ? next(320000) : std::max<int64_t>(0, at + static_cast<int64_t>(next(20000)) - 10000);
    size_t size = 1 + next(next(4) == 0 ? 40000 : 300);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(next(256));
    ASSERT_TRUE(stream_.seek(at, SeekFrom::Start));
    SCOPED_TRACE("operation " + std::to_string(i) + " at " + std::to_string(at) + ", " + std::to_string(size) + " bytes");
    switch (next(8)) {
      case 0:
      case 1:
      case 2: {
        std::string got(size, '\0');
        int64_t n = stream_.read(got.data(), size);
        int64_t expected = at >= static_cast<int64_t>(model.size()) ? 0 : std::min<int64_t>(size, model.size() - at);
        ASSERT_EQ(n, expected);
        ASSERT_TRUE(n == 0 || got.substr(0, n) == model.substr(at, n));
        break;
      }
      case 3:
      case 4:
        ASSERT_TRUE(stream_.write(bytes.data(), size));
        if (model.size() < at + size) model.resize(at + size, '\0');
        model.replace(at, size, bytes);
        break;
      case 5:
      case 6:
        size = std::min<size_t>(size, FileStream::kWindowSize / 2);
        ASSERT_TRUE(stream_.add(reinterpret_cast<const uint8_t*>(bytes.data()), size));
        if (model.size() < at + size) model.resize(at + size, '\0');
        for (size_t k = 0; k < size; ++k) model[at + k] = static_cast<char>(model[at + k] + bytes[k]);
        break;
      default:
        ASSERT_TRUE(stream_.setLength(at));
        model.resize(at, '\0');
        break;
    }
  }
  ASSERT_TRUE(stream_.close());
  EXPECT_TRUE(readFile(path_) == model);
}

}  // namespace
