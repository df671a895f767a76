#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string repeated(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// The box is encoded on the stack in pieces: texts longer than one piece, with
// characters of every UTF-8 length standing across the pieces' borders, come out whole.
TEST(MessageBox, IsOneLineOfUtf8OnStandardError) {
  const std::wstring longAscii(1000, L'a');
  const std::wstring longChinese(300, L'\u5931');
  const std::wstring mixed = std::wstring(85, L'\u00E9') + std::wstring(3, L'x') + L"\U0001F600";
  struct Case {
    std::wstring text;
    std::string err;
  } cases[] = {
      {L"", "\n"},
      {L"\u5B8C\u6210", "\xE5\xAE\x8C\xE6\x88\x90\n"},
      {L"a\xD800z", "a\xEF\xBF\xBDz\n"},  // a lone surrogate is no character
      {longAscii, std::string(1000, 'a') + "\n"},
      {longChinese, repeated("\xE5\xA4\xB1", 300) + "\n"},
      {mixed + mixed + mixed, repeated(repeated("\xC3\xA9", 85) + "xxx\xF0\x9F\x98\x80", 3) + "\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    showMessageBox(c.text.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.text.size() << " characters";
  }
}

}  // namespace
}  // namespace platform
