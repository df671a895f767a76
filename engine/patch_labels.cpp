#include "engine/patch_labels.h"

#include <cstring>

namespace {

// Decodes the UTF-8 sequence at `at`; false for a malformed one (overlong, a surrogate,
// past U+10FFFF, cut short) or a control character.
bool nextCodePoint(std::string_view text, size_t& at, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t count = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 9;
  if (count == 9 || text.size() - at <= count) return false;
  char32_t value = count == 0 ? lead : lead & (0x3F >> count);
  for (size_t i = 1; i <= count; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (value < kLeast[count] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  if (value < 0x20 || (value >= 0x7F && value < 0xA0)) return false;
  at += count + 1;
  out = value;
  return true;
}

}  // namespace

bool patchLabelFits(std::string_view text) {
  if (text.size() > kMaxLabelBytes) return false;
  char32_t ignored = 0;
  for (size_t at = 0; at < text.size();) {
    if (!nextCodePoint(text, at, ignored)) return false;
  }
  return true;
}

void setPatchLabel(PatchLabel& label, std::string_view text) {
  text = text.substr(0, kMaxLabelBytes);
  label.length = static_cast<uint8_t>(text.size());
  std::memcpy(label.bytes, text.data(), text.size());
}

std::string labelBytes(const PatchLabels& labels) {
  if (labels.empty()) return {};
  std::string out;
  for (const PatchLabel* label : {&labels.name, &labels.oldName}) {
    out.push_back(static_cast<char>(label->length));
    out.append(label->text());
  }
  return out;
}

size_t parseLabels(std::string_view bytes, PatchLabels& labels) {
  size_t at = 0;
  for (PatchLabel* label : {&labels.name, &labels.oldName}) {
    if (at >= bytes.size()) return 0;
    const size_t length = static_cast<unsigned char>(bytes[at++]);
    if (bytes.size() - at < length || !patchLabelFits(bytes.substr(at, length))) return 0;
    setPatchLabel(*label, bytes.substr(at, length));
    at += length;
  }
  return at;
}

std::wstring labelText(const PatchLabel& label) {
  std::wstring out;
  const std::string_view text = label.text();
  char32_t c = 0;
  for (size_t at = 0; at < text.size() && nextCodePoint(text, at, c);) {
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}
