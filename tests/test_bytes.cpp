#include "tests/test_bytes.h"

#include <cstdint>

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string moved(std::string s, size_t from, size_t to, size_t length) {
  // Copying the source out first keeps overlapping moves right; the size test avoids the exception
  // `substr` throws when `from` lies past the end.
  std::string source = from < s.size() ? s.substr(from, length) : "";
  source.resize(length, '\0');
  if (to + length > s.size()) s.resize(to + length, '\0');
  s.replace(to, length, source);
  return s;
}

std::string with(std::string s, size_t at, const std::string& bytes) {
  if (at + bytes.size() > s.size()) s.resize(at + bytes.size(), '\0');
  s.replace(at, bytes.size(), bytes);
  return s;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

std::string shiftedWithSparseChanges(const std::string& s, size_t insertAt, size_t stride) {
  std::string out = s.substr(0, insertAt) + pattern(100, 9) + s.substr(insertAt);
  for (size_t i = insertAt + 100; i < out.size(); i += stride) out[i] = static_cast<char>(out[i] + 1);
  return out;
}

std::string withCommas(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

