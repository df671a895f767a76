#pragma once

// Decodes the command stream of a patch, which lies between the header and the trailer
// of the patch source. Reads never cross into the trailer: a stream that has not ended
// by then is cut short. A compressed stream (patch version 2.0.0) is read through its
// decoder, and only there are Add commands known.

#include <cstdint>

#include "engine/command_codec.h"
#include "engine/file_stream.h"
#include "engine/lzma_source.h"
#include "engine/patch_format.h"

// True when every position and count is below 2^63 and every range the command names
// ends there too, so that the target operations can take them as signed positions.
bool commandInRange(const Command& command);

class CommandReader {
 public:
  enum class Status { Ok, Truncated, ReadFailed, UnknownOpcode };

  // The stream occupies [begin, end) of `source`; begin > end makes it empty.
  CommandReader(FileStream& source, int64_t begin, int64_t end);
  // A compressed stream, at offsets of its decoded bytes: they begin at 0.
  explicit CommandReader(LzmaSource& decoded);
  // The compressed version's commands as they are in [begin, end) of `source`: a 2.1
  // patch's stored commands, or a decoded stream's copy.
  static CommandReader uncompressed(FileStream& source, int64_t begin, int64_t end);
  // A compressed stream's decoded bytes, all `length` of them copied to `copy` from its
  // first byte on: read there without decoding them again.
  static CommandReader decodedCopy(FileStream& copy, int64_t length) { return uncompressed(copy, 0, length); }

  [[nodiscard]] bool rewind();
  // Positions the reader at `offset`, a command's first byte within the stream.
  [[nodiscard]] bool seekTo(int64_t offset);
  int64_t tell() const;
  int64_t begin() const { return begin_; }
  [[nodiscard]] Status readOpcode(uint8_t& op);
  // True when the reader stands at the stream's end, past its last byte.
  bool atStreamEnd() const;
  // Reads `size` bytes of the stream from `offset` (a Write's literal read before).
  [[nodiscard]] Status readAt(int64_t offset, void* buffer, size_t size) {
    return seekTo(offset) ? readBytes(buffer, size) : Status::ReadFailed;
  }
  // Reads the operands of `op`. A Write's literal (an Add's differences) goes to
  // `literal` (kMaxLiteralSize bytes), or is skipped when `literal` is null.
  [[nodiscard]] Status readOperands(uint8_t op, Command& command, uint8_t* literal);
  // The system's reason for the last failed read of the stream (ReadFailed), as the file
  // or the decoder it reads took it where the read failed.
  int error() const;

 private:
  [[nodiscard]] Status readBytes(void* buffer, size_t size);
  [[nodiscard]] Status skipBytes(uint64_t size);

  // Where the stream's bytes are: a range of a file (the patch source, or a decoded
  // stream's copy), or the decoder of a compressed stream. Set once, when it is made.
  enum class From : uint8_t { File, Decoder };
  From from_;
  FileStream* file_ = nullptr;    // From::File
  LzmaSource* decoder_ = nullptr;  // From::Decoder
  int64_t begin_ = 0;
  int64_t end_ = 0;
  bool compressedVersion_ = false;  // the stream may hold the compressed version's commands
};
