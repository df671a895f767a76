#include "platform/digest.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// High four bits first: 0xe3 becomes "e3".
std::string hex(const uint8_t (&d)[Sha256::kDigestSize]) {
  std::string s;
  for (uint8_t b : d) {
    s += "0123456789abcdef"[b >> 4];
    s += "0123456789abcdef"[b & 15];
  }
  return s;
}

TEST(Sha256, KnownDigestsWhateverTheSplit) {
  struct Case {
    std::string data;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    // For 1000 bytes the splits are 0, 333 and 1000; 333 ends 13 bytes into a 64-byte block, and
    // the outer two make one update empty.
    for (size_t split : {size_t{0}, c.data.size() / 3, c.data.size()}) {
      Sha256 sha;
      ASSERT_TRUE(sha.update(c.data.data(), split));
      ASSERT_TRUE(sha.update(c.data.data() + split, c.data.size() - split));
      uint8_t d[Sha256::kDigestSize];
      ASSERT_TRUE(sha.finish(d));
      EXPECT_EQ(hex(d), c.digest) << "length " << c.data.size() << ", split at " << split;
    }
  }
}

// Known digests of each kind, however the bytes are split between updates: the 128-bit
// one in its canonical (big-endian) bytes, followed by 16 zero bytes.
TEST(Digest, KnownDigestsOfEachKindWhateverTheSplit) {
  const std::string zeros(32, '0');
  struct Case {
    DigestKind kind;
    std::string data;
    std::string digest;
  } cases[] = {
      {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::Xxh3, "", "99aa06d3014798d86001c324468d497f" + zeros},
      {DigestKind::Xxh3, "abc", "06b05ab6733a618578af5f94892f3950" + zeros},
      // Long enough for XXH3's stripes, which a split update must carry across.
      {DigestKind::Xxh3, std::string(1000, 'a'), "b01da365eddaa29cb3e7af627147db7c" + zeros},
  };
  for (const Case& c : cases) {
    for (size_t split : {size_t{0}, c.data.size() / 3, c.data.size()}) {
      Digest digest(c.kind);
      ASSERT_TRUE(digest.update(c.data.data(), split));
      ASSERT_TRUE(digest.update(c.data.data() + split, c.data.size() - split));
      uint8_t d[Digest::kSize];
      ASSERT_TRUE(digest.finish(d));
      EXPECT_EQ(hex(d), c.digest) << "length " << c.data.size() << ", split at " << split;
    }
  }
}

}  // namespace
}  // namespace platform
