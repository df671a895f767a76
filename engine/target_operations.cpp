#include "engine/target_operations.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

ChunkBuffer::ChunkBuffer(const platform::FileOps& files)
    : files_(files), data_(static_cast<uint8_t*>(files.allocate(kChunkSize))) {}

ChunkBuffer::~ChunkBuffer() {
  if (data_ != nullptr) files_.release(data_);
}

int64_t moveChunkCount(int64_t sourceOffset, int64_t destinationOffset, int64_t length, int64_t chunkSize) {
  if (sourceOffset == destinationOffset || length <= 0) return 0;
  return chunkCount(length, chunkSize);
}

MoveChunk moveChunk(int64_t sourceOffset, int64_t destinationOffset, int64_t length, int64_t index, int64_t chunkSize) {
  int64_t done = index * chunkSize;
  int64_t size = std::min(length - done, chunkSize);
  // Toward the end the chunks are aligned to the end of the range.
  int64_t from = destinationOffset < sourceOffset ? done : length - done - size;
  return {sourceOffset + from, destinationOffset + from, size};
}

bool TargetOperations::prepare() { return buffer_.data() != nullptr; }

IoStatus TargetOperations::padShortRead(int64_t position, uint8_t* buffer, int64_t length, int64_t got) {
  // Only the end of the file may cut a read short; anywhere else the bytes that did not
  // come would be taken for zeros, and an undo would restore zeros.
  int64_t fileLength = target_.length();
  if (fileLength < 0 || position + got < fileLength) return IoStatus::ReadFailed;
  std::memset(buffer + got, 0, static_cast<size_t>(length - got));
  return IoStatus::Ok;
}

IoStatus TargetOperations::addBytes(int64_t position, const uint8_t* differences, int64_t length) {
  bool ok = target_.seek(position, SeekFrom::Start) && target_.add(differences, static_cast<size_t>(length));
  return ok ? IoStatus::Ok : IoStatus::WriteFailed;
}

IoStatus TargetOperations::writeBytes(int64_t position, const uint8_t* data, int64_t length) {
  if (!target_.seek(position, SeekFrom::Start) || !target_.write(data, static_cast<size_t>(length))) {
    return IoStatus::WriteFailed;
  }
  return IoStatus::Ok;
}

IoStatus TargetOperations::resizeTarget(int64_t newLength) {
  return target_.setLength(newLength) ? IoStatus::Ok : IoStatus::WriteFailed;
}
