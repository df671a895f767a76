#pragma once

// The integers the program keeps in files (the patch, the journal) and the test and fuzz
// inputs are little-endian whatever the machine's own order, so they are taken apart and
// put together a byte at a time here, and nowhere else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace little_endian {

// The value held in the first `width` bytes (0 to 8).
constexpr uint64_t load(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Stores the low `width` bytes (0 to 8) of `value`; higher bytes are dropped.
constexpr void store(uint8_t* bytes, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The value held in all of `bytes` (at most 8), for inputs that come as text.
inline uint64_t load(std::string_view bytes) {
  return load(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Appends the low `width` bytes of `value`.
inline void append(std::string& out, uint64_t value, int width) {
  uint8_t bytes[8];
  store(bytes, value, width);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(width));
}

constexpr uint16_t load16(const uint8_t* bytes) { return static_cast<uint16_t>(load(bytes, 2)); }
constexpr uint32_t load32(const uint8_t* bytes) { return static_cast<uint32_t>(load(bytes, 4)); }
constexpr uint64_t load64(const uint8_t* bytes) { return load(bytes, 8); }
constexpr void store16(uint8_t* bytes, uint16_t value) { store(bytes, value, 2); }
constexpr void store32(uint8_t* bytes, uint32_t value) { store(bytes, value, 4); }
constexpr void store64(uint8_t* bytes, uint64_t value) { store(bytes, value, 8); }

}  // namespace little_endian
