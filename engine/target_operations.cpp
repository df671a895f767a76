#include "engine/target_operations.h"

#include <algorithm>
#include <cstring>

#include "engine/patch_applier.h"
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

// Reads one chunk of a move's source. Bytes past the end of the file read as zero, so
// nothing the buffer held before reaches the target. Writes still buffered from earlier
// commands go out first, so that their failure is reported as the write it is.
static IoStatus readChunk(FileStream& target, int64_t position, uint8_t* buffer, int64_t size) {
  if (!target.flush()) return IoStatus::WriteFailed;
  if (!target.seek(position, SeekFrom::Start)) return IoStatus::ReadFailed;
  int64_t got = target.read(buffer, static_cast<size_t>(size));
  if (got < 0) return IoStatus::ReadFailed;
  std::memset(buffer + got, 0, static_cast<size_t>(size - got));
  return IoStatus::Ok;
}

bool PatchApplier::moveBlock(int64_t sourceOffset, int64_t destinationOffset, int64_t length) {
  if (destinationOffset == sourceOffset) return true;
  ChunkBuffer buffer;
  if (buffer.data() == nullptr) return reportTargetStatus(IoStatus::OutOfMemory);
  IoStatus status = IoStatus::Ok;
  if (destinationOffset < sourceOffset) {
    // Toward the start: lowest chunk first, so no chunk reads bytes already written.
    for (int64_t done = 0; done < length && status == IoStatus::Ok;) {
      int64_t chunk = std::min(length - done, kChunkSize);
      status = readChunk(targetFile, sourceOffset + done, buffer.data(), chunk);
      if (status == IoStatus::Ok && !(targetFile.seek(destinationOffset + done, SeekFrom::Start) &&
                                      targetFile.write(buffer.data(), static_cast<size_t>(chunk)))) {
        status = IoStatus::WriteFailed;
      }
      done += chunk;
    }
  } else {
    // Toward the end: highest chunk first; the destination may reach past the end.
    for (int64_t left = length; left > 0 && status == IoStatus::Ok;) {
      int64_t chunk = std::min(left, kChunkSize);
      left -= chunk;
      status = readChunk(targetFile, sourceOffset + left, buffer.data(), chunk);
      if (status == IoStatus::Ok && !(seekExtending(targetFile, destinationOffset + left) &&
                                      targetFile.write(buffer.data(), static_cast<size_t>(chunk)))) {
        status = IoStatus::WriteFailed;
      }
    }
  }
  return reportTargetStatus(status);
}

bool PatchApplier::fillBlock(int64_t offset, int64_t count, uint8_t value) {
  if (!targetFile.seek(offset, SeekFrom::Start)) return reportTargetStatus(IoStatus::WriteFailed);
  return reportTargetStatus(writeRepeated(targetFile, count, value));
}

bool PatchApplier::resizeTarget(int64_t newLength) {
  // Flushed first, so that no buffered byte lands past the new end afterwards.
  bool ok = targetFile.flush() && targetFile.setLength(newLength);
  return reportTargetStatus(ok ? IoStatus::Ok : IoStatus::WriteFailed);
}

bool PatchApplier::writeAt(bool absolute, int64_t position, uint32_t count, const uint8_t* data) {
  bool ok = targetFile.seek(position, absolute ? SeekFrom::Start : SeekFrom::Current) &&
            targetFile.write(data, count);
  return reportTargetStatus(ok ? IoStatus::Ok : IoStatus::WriteFailed);
}
