#include "engine/lzma_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "LzmaEnc.h"
#include "tests/run_program.h"

namespace {

void* allocate(void*, size_t size) { return std::malloc(size); }
void release(void*, void* block) { std::free(block); }
ISzAlloc allocator = {allocate, release};

// Bytes that compress to a mix of literals and matches, like a command stream.
std::string sampleBytes(size_t length) {
  std::string bytes(length, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245 + 12345;
    bytes[i] = (state >> 28) < 6 ? static_cast<char>(state >> 20) : bytes[i / 2];
  }
  return bytes;
}

class LzmaSourceTest : public ::testing::Test {
 protected:
  // Compresses `plain` into the test's file and opens a source over the first
  // `keptCompressed` bytes of it (all of them when negative).
  void open(const std::string& plain, int64_t keptCompressed = -1) {
    std::string packed(plain.size() + plain.size() / 2 + 4096, '\0');
    SizeT packedLength = packed.size();
    SizeT propertiesSize = kLzmaPropertiesSize;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = 1 << 20;
    ASSERT_EQ(LzmaEncode(reinterpret_cast<Byte*>(packed.data()), &packedLength,
                         reinterpret_cast<const Byte*>(plain.data()), plain.size(), &props, properties_,
                         &propertiesSize, 1, nullptr, &allocator, &allocator),
              SZ_OK);
    packed.resize(keptCompressed < 0 ? packedLength : static_cast<size_t>(keptCompressed));
    std::string path = dir_.file("stream");
    writeFile(path, packed);
    ASSERT_TRUE(file_.open(toWidePath(path), platform::FileAccess::Read));
    source_.emplace(file_, 0, static_cast<int64_t>(packed.size()), plain.size());
    ASSERT_EQ(source_->open(properties_), LzmaSource::Status::Ok);
  }

  TempDir dir_;
  FileStream file_{platform::systemFileOps()};
  uint8_t properties_[kLzmaPropertiesSize];
  std::optional<LzmaSource> source_;
};

TEST_F(LzmaSourceTest, SmallReadsAndSeeksBackDeliverTheStream) {
  const std::string plain = sampleBytes(3 * LzmaSource::kRingSize + 12345);
  open(plain);
  std::string got;
  uint64_t seekBacks = 0;
  for (size_t piece = 1; source_->position() < plain.size(); piece = piece % 7 + 1) {
    uint64_t at = source_->position();
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, plain.size() - at));
    char bytes[8];
    ASSERT_EQ(source_->read(bytes, n), LzmaSource::Status::Ok) << "at " << at;
    ASSERT_EQ(std::string(bytes, n), plain.substr(at, n)) << "at " << at;
    // Now and then back by as much as the history promises: served without decoding
    // again, so what was decoded stays counted.
    if (at > LzmaSource::kHistorySize && at % 100003 < 7) {
      uint64_t delivered = source_->delivered();
      ASSERT_EQ(source_->seek(at + n - LzmaSource::kHistorySize), LzmaSource::Status::Ok);
      EXPECT_EQ(source_->delivered(), delivered) << "at " << at;
      ASSERT_EQ(source_->seek(at + n), LzmaSource::Status::Ok);
      ++seekBacks;
    }
  }
  EXPECT_GT(seekBacks, 0u);
  EXPECT_EQ(source_->finishEnd(), LzmaSource::Status::Ok);
  // Further back than the ring: decoded again from the start, and still right.
  ASSERT_EQ(source_->seek(5), LzmaSource::Status::Ok);
  char bytes[4];
  ASSERT_EQ(source_->read(bytes, sizeof bytes), LzmaSource::Status::Ok);
  EXPECT_EQ(std::string(bytes, 4), plain.substr(5, 4));
}

TEST_F(LzmaSourceTest, TheCopyIsWholeOnceTheStreamWasDecodedWhole) {
  const std::string plain = sampleBytes(3 * LzmaSource::kRingSize + 12345);
  open(plain);
  FileStream copy{platform::systemFileOps()};
  ASSERT_TRUE(copy.openScratch(toWidePath(dir_.file("stream"))));
  ASSERT_EQ(source_->copyTo(copy), LzmaSource::Status::Ok);
  ASSERT_EQ(source_->skip(2 * LzmaSource::kRingSize), LzmaSource::Status::Ok);
  // Back beyond the ring: decoded again from the start, which the copy holds already.
  ASSERT_EQ(source_->seek(5), LzmaSource::Status::Ok);
  EXPECT_EQ(source_->copied(), 2 * LzmaSource::kRingSize);
  ASSERT_EQ(source_->skip(plain.size() - 5), LzmaSource::Status::Ok);
  EXPECT_EQ(source_->copied(), plain.size());
  std::string got(plain.size(), '\0');
  ASSERT_TRUE(copy.flush() && copy.seek(0, SeekFrom::Start));
  ASSERT_EQ(copy.read(got.data(), got.size()), static_cast<int64_t>(plain.size()));
  EXPECT_TRUE(got == plain) << "the copy differs from the stream";
  EXPECT_EQ(copy.length(), static_cast<int64_t>(plain.size()));
}

TEST_F(LzmaSourceTest, ACutStreamIsDamagedOnlyWhereTheReaderGetsToTheCut) {
  const std::string plain = sampleBytes(4 * LzmaSource::kDecodeAhead);
  open(plain, 4000);  // the compressed bytes end far inside the first decoded block
  char bytes[16];
  ASSERT_EQ(source_->read(bytes, sizeof bytes), LzmaSource::Status::Ok);
  EXPECT_EQ(std::string(bytes, sizeof bytes), plain.substr(0, sizeof bytes));
  EXPECT_EQ(source_->skip(plain.size() - sizeof bytes), LzmaSource::Status::Damaged);
  EXPECT_EQ(source_->finishEnd(), LzmaSource::Status::Damaged);
}

TEST_F(LzmaSourceTest, TheEndIsCheckedWhereTheReaderStopped) {
  const std::string plain = sampleBytes(1000);
  open(plain);
  char bytes[999];
  ASSERT_EQ(source_->read(bytes, sizeof bytes), LzmaSource::Status::Ok);
  // The decoder has the last byte already; the reader has not taken it.
  EXPECT_EQ(source_->finishEnd(), LzmaSource::Status::Damaged);
}

}  // namespace
