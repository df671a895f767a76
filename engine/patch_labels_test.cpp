// What may be a label: the same rule refuses a name at the maker and a damaged one in a
// patch, so its edges are checked once here.

#include "engine/patch_labels.h"

#include <gtest/gtest.h>

namespace {

TEST(PatchLabels, OnlyPrintableUtf8Fits) {
  const struct {
    const char* name;
    std::string text;
    bool fits;
  } rows[] = {
      {"empty", "", true},
      {"ASCII", "Example 1.3", true},
      {"two-, three- and four-byte characters", "\xC3\xA9 \xE7\xA4\xBA \xF0\x9F\x99\x82", true},
      {"255 bytes", std::string(255, 'x'), true},
      {"256 bytes", std::string(256, 'x'), false},
      {"a tab", "a\tb", false},
      {"DEL", "a\x7F", false},
      {"a C1 control character", "a\xC2\x85", false},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong three-byte form", "\xE0\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lone continuation byte", "\x80", false},
      {"cut short", "\xE7\xA4", false},
      {"a lead byte no UTF-8 has", "\xFF", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(patchLabelFits(row.text), row.fits);
  }
}

TEST(PatchLabels, RoundTripAndWideText) {
  PatchLabels labels;
  setPatchLabel(labels.name, "Example \xF0\x9F\x99\x82");
  setPatchLabel(labels.oldName, "\xE7\xA4\xBA");
  std::string bytes = labelBytes(labels);
  EXPECT_EQ(bytes, std::string("\x0C" "Example \xF0\x9F\x99\x82" "\x03\xE7\xA4\xBA"));
  PatchLabels read;
  EXPECT_EQ(parseLabels(bytes + "rest", read), bytes.size());
  EXPECT_EQ(read.name.text(), labels.name.text());
  EXPECT_EQ(read.oldName.text(), labels.oldName.text());
  const std::wstring smile = sizeof(wchar_t) == 2 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDE42)} : std::wstring{wchar_t(0x1F642)};
  EXPECT_EQ(labelText(read.name), L"Example " + smile);
  EXPECT_EQ(labelText(read.oldName), L"\u793A");
  EXPECT_EQ(labelBytes(PatchLabels{}), "");
  EXPECT_EQ(parseLabels(bytes.substr(0, bytes.size() - 1), read), 0u);
}

}  // namespace
