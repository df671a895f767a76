#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Incremental SHA-256 (FIPS 180-4), so that a region of any length is hashed through a
// fixed-size buffer.
class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the digest could not be set up or computed; the digest is then unusable.
  [[nodiscard]] bool update(const void* data, size_t size);
  [[nodiscard]] bool finish(uint8_t (&digest)[kDigestSize]);

 private:
  void* state_;
  bool ok_;
};

}  // namespace platform
