/*
 * Splits a fuzz input into target and patch source, and joins them again; the split views point
 * into the input, which must outlive them.
 */
#include "fuzz/apply_input.h"

#include <algorithm>

ApplyInput splitApplyInput(std::string_view input) {
  if (input.size() < 2) return {{}, input};
  size_t length = static_cast<uint8_t>(input[0]) | size_t{static_cast<uint8_t>(input[1])} << 8;
  // A stated length of 5 with two bytes left becomes 2, leaving an empty patch source.
  length = std::min(length, input.size() - 2);
  return {input.substr(2, length), input.substr(2 + length)};
}

std::string joinApplyInput(std::string_view target, std::string_view patchSource) {
  target = target.substr(0, kMaxFuzzTarget);
  std::string input;
  input.push_back(static_cast<char>(target.size() & 0xFF));
  input.push_back(static_cast<char>(target.size() >> 8));
  input.append(target);
  input.append(patchSource);
  return input;
}
