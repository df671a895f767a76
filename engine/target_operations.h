#pragma once

// Helpers beneath the applier's four target operations (moveBlock, fillBlock,
// resizeTarget, writeAt, which are members of PatchApplier).

#include <cstdint>

#include "engine/file_stream.h"

// Moves and fills work in chunks of this size, through one buffer per call.
constexpr int64_t kChunkSize = 1 << 20;

enum class IoStatus { Ok, ReadFailed, WriteFailed, OutOfMemory };

// Positions `stream` at `position`, first growing the file with zero bytes to exactly
// `position` bytes when it is shorter. False when the stream could not be positioned or
// the file not grown.
bool seekExtending(FileStream& stream, int64_t position);

// Writes `count` copies of `value` at the stream's position; nothing for a count of 0
// or less.
IoStatus writeRepeated(FileStream& stream, int64_t count, uint8_t value);

// A chunk buffer of kChunkSize bytes, released when it goes out of scope.
class ChunkBuffer {
 public:
  ChunkBuffer();
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
};
