#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include <string>

namespace platform {
namespace {

std::string charsetName(unsigned codePage) {
  if (codePage == kAnsiCodePage) return nl_langinfo(CODESET);
  if (codePage == 936) return "GBK";  // glibc knows the Windows variant under this name
  return "CP" + std::to_string(codePage);
}

}  // namespace

bool decodeCodePage(unsigned codePage, const std::string& text, std::wstring& out) {
  out.clear();
  iconv_t cd = iconv_open("WCHAR_T", charsetName(codePage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;

  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  wchar_t chunk[256];
  while (inLeft > 0) {
    char* outPtr = reinterpret_cast<char*>(chunk);
    size_t outLeft = sizeof chunk;
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(chunk, (sizeof chunk - outLeft) / sizeof(wchar_t));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ: an invalid sequence; EINVAL: one cut off by the end of the text.
    out.push_back(L'\xFFFD');
    if (errno == EINVAL) break;
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  return true;
}

}  // namespace platform
