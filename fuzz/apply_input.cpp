#include "fuzz/apply_input.h"

#include <algorithm>

#include "common/little_endian.h"

ApplyInput splitApplyInput(std::string_view input) {
  if (input.size() < 2) return {{}, input};
  size_t length = little_endian::load(input.substr(0, 2));
  length = std::min(length, input.size() - 2);
  return {input.substr(2, length), input.substr(2 + length)};
}

std::string joinApplyInput(std::string_view target, std::string_view patchSource) {
  target = target.substr(0, kMaxFuzzTarget);
  std::string input;
  little_endian::append(input, target.size(), 2);
  input.append(target);
  input.append(patchSource);
  return input;
}
