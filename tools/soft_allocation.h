#pragma once

// Memory the maker can do without. The maker's new-handler ends the run for any
// allocation that fails, a nothrow one too (that form calls the handler as well), so
// what may fail softly (the suffix array and its search's tables: the other covers make
// the patch without them) is taken from malloc, which never calls it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

struct FreeBlock {
  void operator()(void* block) const { std::free(block); }
};

template <typename T>
using SoftArray = std::unique_ptr<T[], FreeBlock>;

// `count` elements, zero-filled when `zeroed`; null when memory runs out.
template <typename T>
SoftArray<T> softArray(size_t count, bool zeroed = false) {
  static_assert(std::is_trivial_v<T>, "the elements are not constructed");
  if (count > SIZE_MAX / sizeof(T)) return SoftArray<T>();
  void* block = zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
  return SoftArray<T>(static_cast<T*>(block));
}
