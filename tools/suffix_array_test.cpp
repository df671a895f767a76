#include "tools/suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string randomBytes(size_t size, unsigned alphabet, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>('a' + random() % alphabet);
  return s;
}

TEST(SuffixArray, SortsAsANaiveSortDoes) {
  std::string fibonacci = "a", previous = "b";
  while (fibonacci.size() < 3000) fibonacci = std::exchange(previous, fibonacci) + fibonacci;
  std::string runs;  // runs of one byte of growing length: names that recur unevenly
  for (int i = 1; runs.size() < 2000; ++i) runs += std::string(static_cast<size_t>(i % 7 + 1), static_cast<char>(i % 3));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"empty", ""},
      {"one byte", "x"},
      {"two bytes falling", "ba"},
      {"all equal", std::string(1000, 'a')},
      {"all zero", std::string(777, '\0')},
      {"period 2", [] { std::string s; for (int i = 0; i < 500; ++i) s += "ab"; return s; }()},
      {"period 3 with a tail", [] { std::string s; for (int i = 0; i < 400; ++i) s += "cab"; return s + "ca"; }()},
      {"rising then falling", [] { std::string s; for (int i = 0; i < 256; ++i) s += static_cast<char>(i); for (int i = 255; i >= 0; --i) s += static_cast<char>(i); return s; }()},
      {"fibonacci (deep recursion)", fibonacci},
      {"runs of bytes", runs},
      {"random, two symbols", randomBytes(5000, 2, 1)},
      {"random, four symbols", randomBytes(5000, 4, 2)},
      {"random, all bytes", [] { std::mt19937 r(3); std::string s(5000, '\0'); for (char& c : s) c = static_cast<char>(r()); return s; }()},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    std::vector<uint32_t> expected(text.size());
    std::iota(expected.begin(), expected.end(), 0u);
    const std::string_view view(text);
    std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) { return view.substr(a) < view.substr(b); });
    SuffixArray sa;
    ASSERT_TRUE(sa.build(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_EQ(sa.size(), text.size());
    std::vector<uint32_t> got(text.size());
    for (size_t i = 0; i < got.size(); ++i) got[i] = sa[i];
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
