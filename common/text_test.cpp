/*
 * Pins down the edge cases of the text helpers: where conversion stops, what an unknown code page
 * gives, where long results are cut, and how placeholders are filled.
 */
#include "common/text.h"

#include <gtest/gtest.h>

TEST(ToWide, OutcomeTextsInCp936WhateverTheLocale) {
  EXPECT_EQ(toWide("\xCD\xEA\xB3\xC9", 936), L"\u5B8C\u6210");
  EXPECT_EQ(toWide("\xCA\xA7\xB0\xDC", 936), L"\u5931\u8D25");
}

TEST(ToWide, StopsAtTheFirstZeroByteAndFailsEmpty) {
  // The literal is split so that the 3 is not taken into the octal escape. The explicit length of
  // 4 carries the zero byte and the 3 into the string.
  EXPECT_EQ(toWide(std::string("12\0" "3", 4)), L"12");
  EXPECT_EQ(toWide("abc", 65432), L"");
}

TEST(FormatString, FormatsAndKeepsLongResultsWhole) {
  EXPECT_EQ(formatString("%hhu", static_cast<unsigned char>(255)), "255");
  EXPECT_EQ(formatString("%02hhX", static_cast<unsigned char>(5)), "05");
  // This is the longest result that fits, since the terminating zero takes the buffer's last byte.
  std::string longest(kFormatBufferSize - 1, 'x');
  EXPECT_EQ(formatString("%s", longest.c_str()), longest);
  EXPECT_EQ(formatString("%s!", longest.c_str()), longest);  // cut at the buffer's end
}

TEST(FormatWide, SubstitutesInOrder) {
  struct Case {
    std::wstring_view format;
    std::initializer_list<std::wstring_view> args;
    std::wstring expected;
  } cases[] = {
      {L"ERROR: open file %ls failed\n\n", {L"/tmp/a b"}, L"ERROR: open file /tmp/a b failed\n\n"},
      {L"%ls.%ls.%ls", {L"1", L"0", L"1"}, L"1.0.1"},
      {L"100%% %ls", {L"%ls"}, L"100% %ls"},  // an argument is never rescanned
      {L"%ls and %ls", {L"one"}, L"one and "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatWide(c.format, c.args), c.expected);
  }
}
