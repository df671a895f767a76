#include "tools/patch_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "platform/sha256.h"

PatchWriter::PatchWriter(uint8_t major, uint8_t minor, uint8_t patch) : version_{major, minor, patch} {}

namespace {

void putLittleEndian(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void PatchWriter::field(uint64_t value, int width) { putLittleEndian(body_, value, width); }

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

uint8_t shortestWriteOpcode(bool relative, uint64_t position, size_t size) {
  int positionWidth = position <= 0xFF ? 1 : position <= 0xFFFF ? 2 : position <= 0xFFFFFFFF ? 4 : 8;
  return writeOpcode(relative, positionWidth, size <= 256 ? 1 : 2);
}

PatchWriter& PatchWriter::write(bool relative, uint64_t position, std::string_view literal) {
  return writeWithOpcode(shortestWriteOpcode(relative, position, literal.size()), position, literal);
}

PatchWriter& PatchWriter::writeWithOpcode(uint8_t opcode, uint64_t position, std::string_view literal) {
  body_.push_back(static_cast<char>(opcode));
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

std::string PatchWriter::takeStream() {
  std::string out;
  out.swap(body_);
  return out;
}

std::string PatchWriter::header(uint64_t streamSize) const {
  std::string out;
  putLittleEndian(out, kPatchMagic, 4);
  out.push_back(static_cast<char>(version_[0]));
  out.push_back(static_cast<char>(version_[1]));
  out.push_back(static_cast<char>(version_[2]));
  out.push_back(0);
  putLittleEndian(out, kHeaderSize + streamSize, 8);
  return out;
}

std::string PatchWriter::trailer(uint64_t streamSize) {
  std::string out;
  putLittleEndian(out, kHeaderSize + streamSize + kTrailerSize, 8);
  return out;
}

std::string PatchWriter::finish() const { return header(body_.size()) + body_ + trailer(body_.size()); }

bool writePatchedExecutable(const std::string& stubPath, const std::string& patch, const std::string& outPath) {
  PatchedExecutableFile file;
  return file.create(stubPath, outPath) && file.append(patch) && file.finish();
}

bool PatchedExecutableFile::failed(const char* what) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, path_.c_str(), errno != 0 ? std::strerror(errno) : "I/O error");
  return false;
}

bool PatchedExecutableFile::create(const std::string& stubPath, const std::string& outPath) {
  path_ = stubPath;
  errno = 0;
  std::ifstream in;
  if (!stubPath.empty()) {
    in.open(stubPath, std::ios::binary);
    if (!in) return failed("read");
  }
  path_ = outPath;
  out_.open(outPath, std::ios::binary | std::ios::trunc);
  if (!out_) return failed("create");
  if (!stubPath.empty()) {
    // An empty stub copies nothing, which the stream reports as a failure of its own.
    if (in.peek() != std::ifstream::traits_type::eof()) out_ << in.rdbuf();
    if (in.bad()) {
      path_ = stubPath;
      return failed("read");
    }
    if (!out_) return failed("write");
  }
  std::streamoff at = out_.tellp();
  if (at < 0) return failed("write");
  size_ = static_cast<uint64_t>(at);
  return true;
}

bool PatchedExecutableFile::append(std::string_view bytes) {
  errno = 0;
  if (!out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return failed("write");
  size_ += bytes.size();
  return true;
}

bool PatchedExecutableFile::rewrite(uint64_t position, std::string_view bytes) {
  errno = 0;
  if (!out_.seekp(static_cast<std::streamoff>(position)) ||
      !out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      !out_.seekp(static_cast<std::streamoff>(size_))) {
    return failed("write");
  }
  return true;
}

bool PatchedExecutableFile::finish() {
  errno = 0;
  out_.close();
  if (!out_) return failed("write");
  if (chmod(path_.c_str(), 0755) != 0) return failed("set the run bit of");
  return true;
}
