/*
 * Converts narrow text to wide text and builds formatted strings, either through printf rules or
 * by plain substitution of wide arguments.
 */
#include "common/text.h"

#include <cstdio>

std::wstring toWide(const std::string& text, unsigned codePage) {
  std::wstring out;
  // Going through c_str() drops what follows the first zero byte before decoding; the return below
  // cuts the decoded text in the same way.
  if (!platform::decodeCodePage(codePage, std::string(text.c_str()), out)) return {};
  return std::wstring(out.c_str());
}

std::string formatStringV(const char* format, va_list args) {
  static char buffer[kFormatBufferSize];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return {};
  return std::string(buffer);
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = formatStringV(format, args);
  va_end(args);
  return result;
}

std::wstring formatWide(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  std::wstring out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == L'%' && format.substr(i, 3) == L"%ls") {
      // Once the arguments run out, a further "%ls" is replaced by nothing; surplus arguments are
      // ignored.
      if (next != args.end()) out.append(*next++);
      i += 2;
    } else if (format[i] == L'%' && format.substr(i, 2) == L"%%") {
      out.push_back(L'%');
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}
