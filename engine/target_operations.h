#pragma once

// The ways a patch changes its target, one primitive per kind of change, over the target
// stream. None of them reports anything: each returns an IoStatus, and the applier turns
// statuses into lines in one place.

#include <cstdint>

#include "engine/file_stream.h"

// Moves and fills work in chunks of this size, through one buffer.
constexpr int64_t kChunkSize = 1 << 20;

enum class IoStatus { Ok, ReadFailed, WriteFailed, OutOfMemory };

// A chunk buffer of kChunkSize bytes, released when it goes out of scope.
class ChunkBuffer {
 public:
  // From `files`' allocator, which must outlive the buffer.
  explicit ChunkBuffer(const platform::FileOps& files);
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  const platform::FileOps& files_;
  uint8_t* data_;
};

// The chunks a move is done in, in the order they are done: toward the start the lowest
// chunk first, toward the end the highest first, so that no chunk reads bytes that an
// earlier chunk of the same move has written.
struct MoveChunk {
  int64_t source;
  int64_t destination;
  int64_t length;
};
// How many chunks of `chunkSize` bytes cover `length` bytes (none for 0 or less).
inline int64_t chunkCount(int64_t length, int64_t chunkSize = kChunkSize) {
  // Without adding first: a length may come within a chunk of 2^63.
  return length <= 0 ? 0 : length / chunkSize + (length % chunkSize != 0);
}
// The last chunk fixes where a move leaves the current position, so the chunk size is
// part of what a patch means; finer chunks (`chunkSize`) give the same content.
int64_t moveChunkCount(int64_t sourceOffset, int64_t destinationOffset, int64_t length, int64_t chunkSize = kChunkSize);
MoveChunk moveChunk(int64_t sourceOffset, int64_t destinationOffset, int64_t length, int64_t index,
                    int64_t chunkSize = kChunkSize);

class TargetOperations {
 public:
  explicit TargetOperations(FileStream& target) : target_(target), buffer_(target.files()) {}

  // Obtains the chunk buffer (chunk()), which holds one step's bytes; false when there
  // is no memory for it.
  [[nodiscard]] bool prepare();

  // The file becomes `newLength` bytes long: cut, or grown with zero bytes.
  [[nodiscard]] IoStatus resizeTarget(int64_t newLength);
  // Reads `length` bytes at `position` into `buffer`; bytes past the end read as zero.
  // Inline: the journal reads a small step's undo bytes with it at every step.
  [[nodiscard]] IoStatus readZeroPadded(int64_t position, uint8_t* buffer, int64_t length) {
    // Writes still buffered go out first, so that their failure is reported as the write
    // it is.
    if (!target_.flush()) return IoStatus::WriteFailed;
    if (!target_.seek(position, SeekFrom::Start)) return IoStatus::ReadFailed;
    int64_t got = target_.read(buffer, static_cast<size_t>(length));
    if (got < 0) return IoStatus::ReadFailed;
    return got < length ? padShortRead(position, buffer, length, got) : IoStatus::Ok;
  }
  // Writes `length` bytes at `position`; a position past the end leaves a gap of zero
  // bytes.
  [[nodiscard]] IoStatus writeBytes(int64_t position, const uint8_t* data, int64_t length);
  // Adds `length` (at most kMaxLiteralSize) bytes, mod 256, to those at `position`;
  // bytes past the end count as zero.
  [[nodiscard]] IoStatus addBytes(int64_t position, const uint8_t* differences, int64_t length);

  uint8_t* chunk() const { return buffer_.data(); }
  // The system's reason for the target's last failed call (FileStream::error).
  int error() const { return target_.error(); }
  FileStream& stream() { return target_; }

 private:
  // The rest of readZeroPadded when the read came short by `length` - `got` bytes.
  [[nodiscard]] IoStatus padShortRead(int64_t position, uint8_t* buffer, int64_t length, int64_t got);

  FileStream& target_;
  ChunkBuffer buffer_;
};
