#pragma once

// The digest a patch's whole-file and command checks are made with. SHA-256 is what
// the 1.0 Check records and the 2.0 preamble state; XXH3-128 is what 2.1 states: those
// checks guard against accidental damage (a wrong version, a torn copy, a flipped bit),
// not against anyone who forges a file to match, and a 128-bit digest leaves a chance of
// 2^-128 that two different files match by accident. It runs at memory speed (16 GB/s
// against SHA-256's 1.7 GB/s, measured on the same machine), so a whole-file check takes
// what reading the file takes, no more.
//
// Both give kDigestSize bytes: a 128-bit digest fills the first 16 and leaves the rest
// zero, so that the preamble and the journal keep one layout for every version.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/sha256.h"

namespace platform {

enum class DigestKind : uint8_t { Sha256, Xxh3 };

class Digest {
 public:
  static constexpr size_t kSize = Sha256::kDigestSize;

  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False when the digest could not be set up or computed; the digest is then unusable.
  [[nodiscard]] bool update(const void* data, size_t size);
  [[nodiscard]] bool finish(uint8_t (&digest)[kSize]);

 private:
  struct Xxh3State;

  std::optional<Sha256> sha_;
  // XXH3's state, held here (it needs 64-byte alignment and no allocation): about 576
  // bytes.
  alignas(64) unsigned char xxh3_[640];
  bool xxh3Ok_ = false;
};

}  // namespace platform
