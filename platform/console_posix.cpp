#include "platform/console.h"

#include <cstdio>

#include "platform/native_text_posix.h"

namespace platform {

void writeConsole(const std::wstring& text) {
  // Paths carry undecodable bytes as escapes, so they print as the bytes the user typed.
  std::string bytes = encodeNative(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace platform
