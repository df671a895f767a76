#include "engine/command_reader.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool rangeInLimit(uint64_t start, uint64_t length) {
  // Subtracting avoids a sum that could pass the limit, and the length test before it keeps the
  // subtraction from wrapping. A start of 2^63-1 with length 1 fails, with length 0 it passes.
  return start <= kLimit && length <= kLimit && start <= kLimit - length;
}

}  // namespace

bool commandInRange(const Command& c) {
  switch (c.op) {
    case Check:
    case Fill:
      return rangeInLimit(c.offset, c.length);
    case Move:
      return rangeInLimit(c.offset, c.length) && rangeInLimit(c.destination, c.length);
    case Resize:
      return c.length <= kLimit;
    default:  // Write or Add; its bytes add at most 65,536 bytes, checked when written
      return c.offset <= kLimit;
  }
}

namespace {

CommandReader::Status statusOf(LzmaSource::Status status) {
  switch (status) {
    case LzmaSource::Status::Ok:
      return CommandReader::Status::Ok;
    case LzmaSource::Status::ReadFailed:
    case LzmaSource::Status::OutOfMemory:
      return CommandReader::Status::ReadFailed;
    case LzmaSource::Status::Damaged:
      break;
  }
  // Damaged data ends up here, so callers see it as a stream cut short.
  return CommandReader::Status::Truncated;
}

}  // namespace

CommandReader::CommandReader(FileStream& source, int64_t begin, int64_t end)
    : from_(From::File), file_(&source), begin_(begin), end_(end) {}

CommandReader::CommandReader(LzmaSource& decoded) : from_(From::Decoder), decoder_(&decoded), compressedVersion_(true) {}

CommandReader CommandReader::uncompressed(FileStream& source, int64_t begin, int64_t end) {
  CommandReader reader(source, begin, end);
  reader.compressedVersion_ = true;
  return reader;
}

bool CommandReader::rewind() { return seekTo(begin_); }

bool CommandReader::seekTo(int64_t offset) {
  switch (from_) {
    case From::Decoder:
      return offset >= 0 && decoder_->seek(static_cast<uint64_t>(offset)) == LzmaSource::Status::Ok;
    case From::File:
      break;
  }
  // A stream whose header leaves no room before the trailer starts past its end: it can
  // still be rewound, and its first read finds it cut short.
  return begin_ >= 0 && offset >= begin_ && offset <= std::max(begin_, end_) && file_->seek(offset, SeekFrom::Start);
}

int64_t CommandReader::tell() const {
  return from_ == From::Decoder ? static_cast<int64_t>(decoder_->position()) : file_->tell();
}

CommandReader::Status CommandReader::readBytes(void* buffer, size_t size) {
  switch (from_) {
    case From::Decoder:
      return statusOf(decoder_->read(buffer, size));
    case From::File:
      break;
  }
  if (file_->tell() > end_ || static_cast<uint64_t>(end_ - file_->tell()) < size) return Status::Truncated;
  int64_t got = file_->read(buffer, size);
  if (got < 0) return Status::ReadFailed;
  return static_cast<size_t>(got) == size ? Status::Ok : Status::Truncated;
}

CommandReader::Status CommandReader::skipBytes(uint64_t size) {
  switch (from_) {
    case From::Decoder:
      return statusOf(decoder_->skip(size));
    case From::File:
      break;
  }
  if (file_->tell() > end_ || static_cast<uint64_t>(end_ - file_->tell()) < size) return Status::Truncated;
  return file_->seek(static_cast<int64_t>(size), SeekFrom::Current) ? Status::Ok : Status::ReadFailed;
}

CommandReader::Status CommandReader::readOpcode(uint8_t& op) { return readBytes(&op, 1); }

int CommandReader::error() const {
  switch (from_) {
    case From::Decoder:
      return decoder_->error();
    case From::File:
      break;
  }
  return file_->error();
}

bool CommandReader::atStreamEnd() const {
  switch (from_) {
    case From::Decoder:
      return decoder_->position() == decoder_->decodedLength();
    case From::File:
      break;
  }
  return file_->tell() == end_;
}

CommandReader::Status CommandReader::readOperands(uint8_t op, Command& c, uint8_t* literal) {
  c = Command{};
  c.op = op;
  OperandLayout layout;
  if (!operandLayout(op, compressedVersion_, layout)) return Status::UnknownOpcode;
  // All operands in one read: a stream cut anywhere among them is cut short alike.
  uint8_t bytes[kMaxCommandHead];
  Status s = layout.size() == 0 ? Status::Ok : readBytes(bytes, layout.size());
  if (s != Status::Ok) return s;
  decodeOperands(layout, bytes, c);
  if (!carriesBytes(op)) return Status::Ok;
  if (literal != nullptr) return readBytes(literal, c.literalSize);
  return skipBytes(c.literalSize);
}
