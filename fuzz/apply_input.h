#pragma once

// How one fuzz input of the applier is laid out: a small target file and a patch source.
//
//   target length (2 bytes, little-endian) | target | patch source (to the end)
//
// A length beyond the input takes what is there, so every input means something.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kMaxFuzzTarget = 0xFFFF;

struct ApplyInput {
  std::string_view target;
  std::string_view patchSource;
};

ApplyInput splitApplyInput(std::string_view input);

// The input for `target` and `patchSource`; a longer target is cut to kMaxFuzzTarget.
std::string joinApplyInput(std::string_view target, std::string_view patchSource);
