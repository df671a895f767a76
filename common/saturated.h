#pragma once

// Sums and products of the sizes a patch asks for, which a damaged or hostile patch can
// drive to 2^63: past that, what is needed is simply "too much", never a wrapped small
// number. For counts and sizes, which are never negative.

#include <cstdint>
#include <limits>

inline int64_t saturatedAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

inline int64_t saturatedMultiply(int64_t a, int64_t b) {
  return b != 0 && a > std::numeric_limits<int64_t>::max() / b ? std::numeric_limits<int64_t>::max() : a * b;
}
