#include "platform/native_text.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace platform {
namespace {

constexpr wchar_t kEscapeBase = 0xDC00;

bool isEscapedByte(wchar_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

}  // namespace

std::wstring decodeNative(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  std::mbstate_t state{};
  size_t i = 0;
  while (i < bytes.size()) {
    wchar_t c = 0;
    size_t n = std::mbrtowc(&c, bytes.data() + i, bytes.size() - i, &state);
    if (n == 0) n = 1;  // an embedded zero byte decodes to L'\0'
    // A decoded character inside the escape range is escaped byte by byte too; otherwise
    // encodeNative would turn it into one byte.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || isEscapedByte(c)) {
      out.push_back(kEscapeBase + static_cast<unsigned char>(bytes[i]));
      // The state is unspecified after an error. Only one byte is consumed, so "cut\xE5\xAE" in
      // UTF-8 ends in U+DCE5 and U+DCAE.
      state = std::mbstate_t{};
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string encodeNative(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (wchar_t c : text) {
    if (isEscapedByte(c)) {
      out.push_back(static_cast<char>(c - kEscapeBase));
      continue;
    }
    size_t n = std::wcrtomb(buffer, c, &state);
    if (n == static_cast<size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
      continue;
    }
    out.append(buffer, n);
  }
  return out;
}

}  // namespace platform
