/*
 * Builds a patch in memory and can append it to a copy of a stub program. Each command method adds
 * an opcode byte and its operands to body_ and returns the same object, so chained calls run in
 * stream order. finish() puts the header before those bytes and the trailer after them, and leaves
 * body_ unchanged. The End command is not added for the caller, who must call end() last.
 */
#include "engine/patch_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "platform/sha256.h"

PatchWriter::PatchWriter(uint8_t major, uint8_t minor, uint8_t patch) : version_{major, minor, patch} {}

// Stores the lowest byte first and drops whatever lies above `width` bytes: 0x1234 becomes 34 12
// at width 2, but only 34 at width 1.
void PatchWriter::field(uint64_t value, int width) {
  for (int i = 0; i < width; ++i) body_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void digestOf(std::string_view content, uint8_t (&digest)[kDigestSize]) {
  platform::Sha256 sha;
  uint8_t out[platform::Sha256::kDigestSize] = {};
  sha.update(content.data(), content.size());
  sha.finish(out);
  std::memcpy(digest, out, kDigestSize);
}

PatchWriter& PatchWriter::check(uint64_t offset, std::string_view content) {
  uint8_t digest[kDigestSize];
  digestOf(content, digest);
  return checkDigest(offset, content.size(), digest);
}

PatchWriter& PatchWriter::checkDigest(uint64_t offset, uint64_t length, const uint8_t (&digest)[kDigestSize]) {
  body_.push_back(static_cast<char>(Check));
  field(offset, 8);
  field(length, 8);
  body_.append(reinterpret_cast<const char*>(digest), kDigestSize);
  return *this;
}

PatchWriter& PatchWriter::move(uint64_t sourceOffset, uint64_t destinationOffset, uint64_t length) {
  body_.push_back(static_cast<char>(Move));
  field(sourceOffset, 8);
  field(destinationOffset, 8);
  field(length, 8);
  return *this;
}

PatchWriter& PatchWriter::fill(uint64_t offset, uint64_t count, uint8_t value) {
  body_.push_back(static_cast<char>(Fill));
  field(offset, 8);
  field(count, 8);
  field(value, 1);
  return *this;
}

PatchWriter& PatchWriter::resize(uint64_t newLength) {
  body_.push_back(static_cast<char>(Resize));
  field(newLength, 8);
  return *this;
}

// Position 255 takes one byte and 256 takes two. A literal of 256 bytes still gets a one-byte
// length, because the stream holds the size less one.
uint8_t shortestWriteOpcode(bool relative, uint64_t position, size_t size) {
  int positionWidth = position <= 0xFF ? 1 : position <= 0xFFFF ? 2 : position <= 0xFFFFFFFF ? 4 : 8;
  return writeOpcode(relative, positionWidth, size <= 256 ? 1 : 2);
}

PatchWriter& PatchWriter::write(bool relative, uint64_t position, std::string_view literal) {
  return writeWithOpcode(shortestWriteOpcode(relative, position, literal.size()), position, literal);
}

PatchWriter& PatchWriter::writeWithOpcode(uint8_t opcode, uint64_t position, std::string_view literal) {
  body_.push_back(static_cast<char>(opcode));
  // Both widths come from the opcode, so a wider one than needed still gives a well-formed record.
  field(position, writePositionWidth(opcode));
  field(literal.size() - 1, writeLengthWidth(opcode));
  body_.append(literal);
  return *this;
}

PatchWriter& PatchWriter::end() {
  body_.push_back(static_cast<char>(End));
  return *this;
}

PatchWriter& PatchWriter::raw(std::string_view bytes) {
  body_.append(bytes);
  return *this;
}

std::string PatchWriter::finish() const {
  std::string out;
  auto put = [&out](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(kPatchMagic, 4);
  out.push_back(static_cast<char>(version_[0]));
  out.push_back(static_cast<char>(version_[1]));
  out.push_back(static_cast<char>(version_[2]));
  out.push_back(0);
  put(kHeaderSize + body_.size(), 8);
  out += body_;
  // The trailer counts itself as well, so a reader can step back from the end of the file by this
  // number and land on the header, however long the stub before it is.
  put(out.size() + kTrailerSize, 8);
  return out;
}

// The stub is opened first, so a stub that cannot be read leaves an existing `outPath` untouched.
// Later failures leave the output file as far as it got.
bool writePatchedExecutable(const std::string& stubPath, const std::string& patch, const std::string& outPath) {
  std::ifstream in(stubPath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s: %s\n", stubPath.c_str(), std::strerror(errno));
    return false;
  }
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "cannot create %s: %s\n", outPath.c_str(), std::strerror(errno));
    return false;
  }
  out << in.rdbuf();
  out.write(patch.data(), static_cast<std::streamsize>(patch.size()));
  // Closing flushes what is still buffered, so a failure of those last writes shows in the stream
  // state tested next.
  out.close();
  if (!out || in.bad()) {
    std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
    return false;
  }
  if (chmod(outPath.c_str(), 0755) != 0) {
    std::fprintf(stderr, "cannot make %s executable: %s\n", outPath.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}
