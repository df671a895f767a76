#include "engine/target_operations.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

ChunkBuffer::ChunkBuffer() : data_(static_cast<uint8_t*>(platform::fileOps().allocate(kChunkSize))) {}

ChunkBuffer::~ChunkBuffer() {
  if (data_ != nullptr) platform::fileOps().release(data_);
}

bool seekExtending(FileStream& stream, int64_t position) {
  if (position < 0) return false;
  int64_t length = stream.length();
  if (length < 0) return false;
  if (length >= position) return stream.seek(position, SeekFrom::Start);
  const uint8_t zero = 0;
  return stream.seek(position - 1, SeekFrom::Start) && stream.write(&zero, 1) && stream.flush();
}

IoStatus writeRepeated(FileStream& stream, int64_t count, uint8_t value) {
  ChunkBuffer buffer;
  if (buffer.data() == nullptr) return IoStatus::OutOfMemory;
  std::memset(buffer.data(), value, kChunkSize);
  while (count > 0) {
    int64_t chunk = std::min(count, kChunkSize);
    if (!stream.write(buffer.data(), static_cast<size_t>(chunk))) return IoStatus::WriteFailed;
    count -= chunk;
  }
  return IoStatus::Ok;
}

int64_t moveChunkCount(int64_t sourceOffset, int64_t destinationOffset, int64_t length, int64_t chunkSize) {
  if (sourceOffset == destinationOffset || length <= 0) return 0;
  return (length + chunkSize - 1) / chunkSize;
}

MoveChunk moveChunk(int64_t sourceOffset, int64_t destinationOffset, int64_t length, int64_t index, int64_t chunkSize) {
  int64_t done = index * chunkSize;
  int64_t size = std::min(length - done, chunkSize);
  // Toward the end the chunks are aligned to the end of the range.
  int64_t from = destinationOffset < sourceOffset ? done : length - done - size;
  return {sourceOffset + from, destinationOffset + from, size};
}

bool TargetOperations::prepare() { return buffer_.data() != nullptr; }

IoStatus TargetOperations::readZeroPadded(int64_t position, uint8_t* buffer, int64_t length) {
  // Writes still buffered go out first, so that their failure is reported as the write
  // it is.
  if (!target_.flush()) return IoStatus::WriteFailed;
  if (!target_.seek(position, SeekFrom::Start)) return IoStatus::ReadFailed;
  int64_t got = target_.read(buffer, static_cast<size_t>(length));
  if (got < 0) return IoStatus::ReadFailed;
  if (got < length) {
    // Only the end of the file may cut a read short; anywhere else the bytes that did
    // not come would be taken for zeros, and an undo would restore zeros.
    int64_t fileLength = target_.length();
    if (fileLength < 0 || position + got < fileLength) return IoStatus::ReadFailed;
    std::memset(buffer + got, 0, static_cast<size_t>(length - got));
  }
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

IoStatus TargetOperations::copyChunk(int64_t source, int64_t destination, int64_t length) {
  if (buffer_.data() == nullptr) return IoStatus::OutOfMemory;
  IoStatus status = readZeroPadded(source, buffer_.data(), length);
  return status == IoStatus::Ok ? writeBytes(destination, buffer_.data(), length) : status;
}

IoStatus TargetOperations::moveBlock(int64_t sourceOffset, int64_t destinationOffset, int64_t length) {
  int64_t chunks = moveChunkCount(sourceOffset, destinationOffset, length);
  IoStatus status = IoStatus::Ok;
  for (int64_t i = 0; i < chunks && status == IoStatus::Ok; ++i) {
    MoveChunk c = moveChunk(sourceOffset, destinationOffset, length, i);
    status = copyChunk(c.source, c.destination, c.length);
  }
  return status;
}

IoStatus TargetOperations::fillBlock(int64_t offset, int64_t count, uint8_t value) {
  if (!target_.seek(offset, SeekFrom::Start)) return IoStatus::WriteFailed;
  return writeRepeated(target_, count, value);
}

IoStatus TargetOperations::resizeTarget(int64_t newLength) {
  return target_.setLength(newLength) ? IoStatus::Ok : IoStatus::WriteFailed;
}

IoStatus TargetOperations::writeAt(bool absolute, int64_t position, uint32_t count, const uint8_t* data) {
  bool ok = target_.seek(position, absolute ? SeekFrom::Start : SeekFrom::Current) && target_.write(data, count);
  return ok ? IoStatus::Ok : IoStatus::WriteFailed;
}
