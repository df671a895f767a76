#include "platform/codepage.h"

#include "platform/windows_api.h"

namespace platform {

bool decodeCodePage(unsigned codePage, const std::string& text, std::wstring& out) {
  out.clear();
  // The length asked for includes the terminator, so an empty text still needs one
  // character and a code page the system lacks is told apart by a result of 0.
  int needed = MultiByteToWideChar(codePage, 0, text.c_str(), -1, nullptr, 0);
  if (needed <= 0) return false;
  std::wstring buffer(static_cast<size_t>(needed), L'\0');
  if (MultiByteToWideChar(codePage, 0, text.c_str(), -1, buffer.data(), needed) <= 0) return false;
  out.assign(buffer.c_str());
  return true;
}

}  // namespace platform
