#pragma once

// The shipper's labels that a 2.0.0 patch may carry for the program's lines: the name of
// the update ("Example 1.3"), also the caption of the outcome box, and the name of the
// version it is for ("Example 1.2"), which the program names when given another file.
//
// They follow the preamble when bit 0 of the header's byte 7 (kLabelsFlag) is set:
//
//   size  field
//   1     name length N, 0 to kMaxLabelBytes
//   N     name, UTF-8
//   1     old name length M
//   M     old name, UTF-8
//
// A label is UTF-8 without control characters; a patch whose labels break that is
// damaged. The other bits of byte 7 are written as 0 (but 2.1's kStoredFlag, in
// patch_preamble.h): a patch with any of them set needs
// something this program does not know, and is refused as not supported. Byte 7 of a
// plain patch (1.0.0 and before) is never read. An unlabelled patch is byte for byte
// the same as before labels existed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint8_t kLabelsFlag = 0x01;
constexpr size_t kMaxLabelBytes = 255;

struct PatchLabel {
  uint8_t length = 0;
  char bytes[kMaxLabelBytes] = {};

  std::string_view text() const { return {bytes, length}; }
  bool empty() const { return length == 0; }
};

struct PatchLabels {
  PatchLabel name;
  PatchLabel oldName;

  bool empty() const { return name.empty() && oldName.empty(); }
};

// True when `text` may be a label: at most kMaxLabelBytes of UTF-8 without control
// characters.
bool patchLabelFits(std::string_view text);

// Sets `label` to `text`, which should fit: what is past kMaxLabelBytes is cut off.
void setPatchLabel(PatchLabel& label, std::string_view text);

// The bytes that follow the preamble: none for empty labels (the flag stays clear).
std::string labelBytes(const PatchLabels& labels);

// Reads the labels block from the start of `bytes`. Returns the bytes it took, or 0 when
// they do not hold a well-formed block.
size_t parseLabels(std::string_view bytes, PatchLabels& labels);

// Longest a labels block can be.
constexpr size_t kMaxLabelsSize = 2 * (1 + kMaxLabelBytes);

// The label as wide text, for the lines and the box.
std::wstring labelText(const PatchLabel& label);
