#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DecodeCodePage, Cp936) {
  struct Case {
    std::string bytes;
    std::wstring expected;
  } cases[] = {
      {"\xCD\xEA\xB3\xC9", L"\u5B8C\u6210"},
      {"\xCA\xA7\xB0\xDC", L"\u5931\u8D25"},
      {"ok", L"ok"},
      {"a\xFF" "b", L"a\uFFFD" "b"},  // 0xFF starts no sequence
      {"a\xCD", L"a\uFFFD"},          // a lead byte cut off by the end
      {"", L""},
  };
  for (const Case& c : cases) {
    std::wstring out;
    ASSERT_TRUE(decodeCodePage(936, c.bytes, out)) << c.bytes;
    EXPECT_EQ(out, c.expected) << "bytes: " << c.bytes;
  }
}

TEST(DecodeCodePage, UnknownCodePageFails) {
  std::wstring out = L"x";
  EXPECT_FALSE(decodeCodePage(65432, "abc", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace platform
