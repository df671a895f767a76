#pragma once

// Lossless conversion between the bytes the kernel hands us (arguments, link targets)
// and wide text. Bytes are decoded in the locale's character set; a byte that does not
// decode becomes U+DC00 + byte (U+DC80..U+DCFF), which no valid decoding produces, and
// encodes back to that same byte. So every path Linux accepts survives the round trip.

#include <string>

namespace platform {

std::wstring decodeNative(const std::string& bytes);

// A character that the locale's character set cannot represent becomes '?'.
std::string encodeNative(const std::wstring& text);

}  // namespace platform
