#pragma once

// The length of the common prefix of two byte ranges, compared a word at a time: the
// inner loop of every exact comparison the matchers make.

#include <bit>
#include <cstdint>
#include <cstring>

// How many of the first `limit` bytes of `a` and `b` are equal before the first that differs.
inline int64_t commonPrefix(const uint8_t* a, const uint8_t* b, int64_t limit) {
  int64_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, a + i, 8);
    std::memcpy(&v, b + i, 8);
    if (u != v) return i + std::countr_zero(u ^ v) / 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}
