#include "platform/native_text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace platform {
namespace {

class NativeText : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(NativeText, EveryByteStringSurvivesTheRoundTrip) {
  const std::string samples[] = {
      "plain.bin",
      "\xE5\xAE\x8C\xE6\x88\x90.bin",  // valid UTF-8
      "bad\xFF\xFE.bin",               // bytes that start no UTF-8 sequence
      "cut\xE5\xAE",                   // a sequence cut off by the end
      "\xED\xB2\x80",                  // an encoded surrogate, invalid in UTF-8
      std::string("zero\0byte", 9),
  };
  for (const std::string& s : samples) {
    EXPECT_EQ(encodeNative(decodeNative(s)), s) << "locale " << GetParam() << ", bytes " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, NativeText, ::testing::Values("C", "C.UTF-8"));

TEST(NativeTextUtf8, DecodesValidTextAndMarksOnlyTheBadBytes) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(decodeNative("\xE5\xAE\x8C" "a\xFF"), L"\u5B8C" L"a\xDCFF");
  EXPECT_EQ(encodeNative(L"\u5B8C"), "\xE5\xAE\x8C");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(encodeNative(L"a\u5B8Cb"), "a?b");  // not representable in ASCII
}

}  // namespace
}  // namespace platform
