#pragma once

// Lossless conversion between the bytes of the system's narrow text (paths kept as
// std::string, arguments, link targets) and wide text.
//
// POSIX: bytes are decoded in the locale's character set; a byte that does not decode
// becomes U+DC00 + byte (U+DC80..U+DCFF), which no valid decoding produces, and encodes
// back to that same byte. So every path Linux accepts survives the round trip.
//
// Windows: the narrow form is UTF-8 whatever the code page, so that a path keeps every
// character on its way through code that holds it as bytes. A lone surrogate (which NTFS
// names may hold) takes the three bytes UTF-8 would give it were it a character, and
// decodes back to itself; bytes that are no UTF-8 become U+FFFD.

#include <string>

namespace platform {

std::wstring decodeNative(const std::string& bytes);

// A character that the narrow form cannot represent becomes '?'.
std::string encodeNative(const std::wstring& text);

}  // namespace platform
