#pragma once

// Writes the patch format: header, commands, trailer. The applier never uses it; the
// patch maker and the tests do.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/command_codec.h"
#include "engine/patch_format.h"
#include "tools/maker_files.h"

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

  // Size of the command stream held so far.
  size_t streamSize() const { return body_.size(); }
  // Hands over the commands held so far and forgets them, so that a long stream can be
  // written out piece by piece in bounded memory.
  std::string takeStream();

  // The appended part: header, command stream, trailer.
  std::string finish() const;
  // The header and the trailer of a patch whose command stream is `streamSize` bytes;
  // `flags` goes into byte 7 (a 2.0.0 patch's, patch_labels.h).
  std::string header(uint64_t streamSize, uint8_t flags = 0) const;
  static std::string trailer(uint64_t streamSize);

 private:
  // Appends the command and, for a Write or an Add, its bytes.
  PatchWriter& command(const Command& command, std::string_view literal = {});

  uint8_t version_[3];
  std::string body_;
};

// The smallest Write opcode for a literal of `size` bytes at `position`.
uint8_t shortestWriteOpcode(bool relative, uint64_t position, size_t size);

// SHA-256 of `content`, as a Check record carries it.
void digestOf(std::string_view content, uint8_t (&digest)[kDigestSize]);

// Writes `outPath`: the bytes of `stubPath` followed by `patch`, executable (see
// PatchedExecutableFile). Prints the reason to standard error and returns false on failure.
bool writePatchedExecutable(const std::string& stubPath, const std::string& patch, const std::string& outPath);

// Writes an executable with a patch appended piece by piece: the stub is copied first,
// then bytes are appended as they are produced, and bytes already written (the header)
// may be rewritten in place. All of it goes to a temporary file beside the destination
// (see OutputFile), which takes the destination's name only on commit(). Every failure
// is printed to standard error with the file's name and the reason, and makes the
// operation return false.
class PatchedExecutableFile {
 public:
  // Starts the file with a copy of `stubPath`; an empty `stubPath` starts it empty (a
  // bare patch). An existing `outPath` is replaced only with `replaceExisting`.
  bool create(const std::string& stubPath, const std::string& outPath, bool replaceExisting = true);
  bool append(std::string_view bytes);
  bool rewrite(uint64_t position, std::string_view bytes);
  // Cuts the file back to its first `size` bytes, which appending goes on from.
  bool cutTo(uint64_t size);
  // Bytes in the file so far.
  uint64_t size() const { return size_; }
  // The file as written so far, until commit().
  const std::string& pendingPath() const { return out_.path(); }
  // After the trailer, zero bytes up to a multiple of 8, where a signing tool puts its
  // certificate table; nothing for a bare patch.
  bool padForSigning();
  // Makes the file durable and puts it in place: runnable when it has a stub, a plain
  // data file when it is a bare patch.
  bool commit();

 private:
  OutputFile out_;
  uint64_t size_ = 0;
  bool runnable_ = false;
};
