#include "tools/patch_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sys/stat.h>

#include "common/little_endian.h"
#include "platform/sha256.h"

PatchWriter::PatchWriter(uint8_t major, uint8_t minor, uint8_t patch) : version_{major, minor, patch} {}

PatchWriter& PatchWriter::command(const Command& c, std::string_view literal) {
  uint8_t head[kMaxCommandHead];
  body_.append(reinterpret_cast<const char*>(head), encodeCommandHead(c, head));
  body_.append(literal);
  return *this;
}

void digestOf(std::string_view content, uint8_t (&digest)[kDigestSize]) {
  platform::Sha256 sha;
  uint8_t out[platform::Sha256::kDigestSize] = {};
  // A digest that could not be taken stays zero, which matches no content: a patch
  // made with it is refused, never applied to the wrong file.
  if (!sha.update(content.data(), content.size()) || !sha.finish(out)) std::memset(out, 0, sizeof out);
  std::memcpy(digest, out, kDigestSize);
}

PatchWriter& PatchWriter::check(uint64_t offset, std::string_view content) {
  uint8_t digest[kDigestSize];
  digestOf(content, digest);
  return checkDigest(offset, content.size(), digest);
}

PatchWriter& PatchWriter::checkDigest(uint64_t offset, uint64_t length, const uint8_t (&digest)[kDigestSize]) {
  Command c{.op = Check, .offset = offset, .length = length};
  std::memcpy(c.digest, digest, kDigestSize);
  return command(c);
}

PatchWriter& PatchWriter::move(uint64_t sourceOffset, uint64_t destinationOffset, uint64_t length) {
  return command({.op = Move, .offset = sourceOffset, .destination = destinationOffset, .length = length});
}

PatchWriter& PatchWriter::fill(uint64_t offset, uint64_t count, uint8_t value) {
  return command({.op = Fill, .offset = offset, .length = count, .value = value});
}

PatchWriter& PatchWriter::resize(uint64_t newLength) { return command({.op = Resize, .length = newLength}); }

uint8_t shortestWriteOpcode(bool relative, uint64_t position, size_t size) {
  // Position 0xFF takes one byte, 0x100 two and 70,000 four.
  int positionWidth = position <= 0xFF ? 1 : position <= 0xFFFF ? 2 : position <= 0xFFFFFFFF ? 4 : 8;
  return writeOpcode(relative, positionWidth, size <= 256 ? 1 : 2);
}

PatchWriter& PatchWriter::write(bool relative, uint64_t position, std::string_view literal) {
  return writeWithOpcode(shortestWriteOpcode(relative, position, literal.size()), position, literal);
}

PatchWriter& PatchWriter::writeWithOpcode(uint8_t opcode, uint64_t position, std::string_view literal) {
  return command({.op = opcode, .offset = position, .literalSize = static_cast<uint32_t>(literal.size())}, literal);
}

PatchWriter& PatchWriter::end() { return command(Command{}); }

PatchWriter& PatchWriter::raw(std::string_view bytes) {
  body_.append(bytes);
  return *this;
}

std::string PatchWriter::takeStream() {
  std::string out;
  // Swapping with an empty string leaves the member empty for certain. streamSize() restarts from
  // zero, so a caller writing in pieces must add up their sizes for header() and trailer().
  out.swap(body_);
  return out;
}

std::string PatchWriter::header(uint64_t streamSize, uint8_t flags) const {
  std::string out;
  little_endian::append(out, kPatchMagic, 4);
  out.push_back(static_cast<char>(version_[0]));
  out.push_back(static_cast<char>(version_[1]));
  out.push_back(static_cast<char>(version_[2]));
  out.push_back(static_cast<char>(flags));
  little_endian::append(out, kHeaderSize + streamSize, 8);
  return out;
}

std::string PatchWriter::trailer(uint64_t streamSize) {
  std::string out;
  little_endian::append(out, kHeaderSize + streamSize + kTrailerSize, 8);
  return out;
}

std::string PatchWriter::finish() const { return header(body_.size()) + body_ + trailer(body_.size()); }

bool writePatchedExecutable(const std::string& stubPath, const std::string& patch, const std::string& outPath) {
  PatchedExecutableFile file;
  return file.create(stubPath, outPath) && file.append(patch) && file.commit();
}

bool PatchedExecutableFile::create(const std::string& stubPath, const std::string& outPath, bool replaceExisting) {
  InputFile stub;
  if (!stubPath.empty() && !stub.open(stubPath)) return false;
  if (!out_.create(outPath, "", replaceExisting)) return false;
  runnable_ = !stubPath.empty();
  constexpr size_t kPiece = 1 << 20;
  std::string buffer(stubPath.empty() ? 0 : std::min<uint64_t>(kPiece, stub.size()), '\0');
  for (size_ = 0; size_ < stub.size();) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, stub.size() - size_));
    if (!stub.readAt(size_, buffer.data(), piece) || !out_.writeAt(size_, buffer.data(), piece)) return false;
    size_ += piece;
  }
  return stubPath.empty() || stub.unchanged();
}

bool PatchedExecutableFile::append(std::string_view bytes) {
  if (!out_.writeAt(size_, bytes.data(), bytes.size())) return false;
  size_ += bytes.size();
  return true;
}

// Does not move `size_`, so it must stay within bytes already written; the next append() would
// overwrite anything beyond them.
bool PatchedExecutableFile::rewrite(uint64_t position, std::string_view bytes) {
  return out_.writeAt(position, bytes.data(), bytes.size());
}

bool PatchedExecutableFile::cutTo(uint64_t size) {
  if (!out_.setLength(size)) return false;
  size_ = size;
  return true;
}

bool PatchedExecutableFile::padForSigning() {
  // A signing tool puts its certificate table at a multiple of 8 bytes, padding with
  // zeros to get there: a program that ends on one has the table right after the patch,
  // and its signature covers every byte before. The program finds its trailer before
  // such padding, as it does before a table (patch_container.h). A bare patch is
  // appended by hand to a stub of any length: padding it would not help.
  constexpr uint64_t kAlignment = 8;
  if (!runnable_ || size_ % kAlignment == 0) return true;
  return append(std::string(kAlignment - size_ % kAlignment, '\0'));
}

bool PatchedExecutableFile::commit() { return out_.commit(runnable_ ? 0777 : 0666); }
