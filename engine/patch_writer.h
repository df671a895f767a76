#pragma once

// Writes the patch format: header, commands, trailer. The applier never uses it; the
// patch maker and the tests do.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/patch_format.h"

class PatchWriter {
 public:
  explicit PatchWriter(uint8_t major = 1, uint8_t minor = 0, uint8_t patch = 0);

  // A Check record for the region whose patched content is `content`.
  PatchWriter& check(uint64_t offset, std::string_view content);
  PatchWriter& checkDigest(uint64_t offset, uint64_t length, const uint8_t (&digest)[kDigestSize]);
  PatchWriter& move(uint64_t sourceOffset, uint64_t destinationOffset, uint64_t length);
  PatchWriter& fill(uint64_t offset, uint64_t count, uint8_t value);
  PatchWriter& resize(uint64_t newLength);
  // A Write of 1 to 65,536 bytes with the shortest opcode for its position and size.
  PatchWriter& write(bool relative, uint64_t position, std::string_view literal);
  // A Write with the given opcode (0x10..0x1F); the position must fit its width.
  PatchWriter& writeWithOpcode(uint8_t opcode, uint64_t position, std::string_view literal);
  PatchWriter& end();
  // Bytes added to the stream as they are, for streams the format does not allow.
  PatchWriter& raw(std::string_view bytes);

  // Size of the command stream so far.
  size_t streamSize() const { return body_.size(); }

  // The appended part: header, command stream, trailer.
  std::string finish() const;

 private:
  void field(uint64_t value, int width);

  uint8_t version_[3];
  std::string body_;
};

// The smallest Write opcode for a literal of `size` bytes at `position`.
uint8_t shortestWriteOpcode(bool relative, uint64_t position, size_t size);

// SHA-256 of `content`, as a Check record carries it.
void digestOf(std::string_view content, uint8_t (&digest)[kDigestSize]);

// Writes `outPath`: the bytes of `stubPath` followed by `patch`, with the run bit set.
// Prints the reason to standard error and returns false on failure.
bool writePatchedExecutable(const std::string& stubPath, const std::string& patch, const std::string& outPath);
