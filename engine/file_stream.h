#pragma once

// A buffered stream on one file, with a current position that seeks move and reads and
// writes advance. It replaces the C library's streams for two reasons: every result is
// reported (a failed write is never lost in a buffer), and small writes scattered over a
// region are gathered in a write window and reach the file as one large write instead
// of one system call each.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

enum class SeekFrom { Start, Current, End };

class FileStream {
 public:
  // The write window; a write larger than half of it goes to the file directly.
  static constexpr size_t kWindowSize = 256 * 1024;
  // Reads smaller than half of this are served from a read-ahead buffer.
  static constexpr size_t kReadAheadSize = 64 * 1024;

  FileStream() = default;
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  bool open(const std::wstring& path, platform::FileAccess access);
  bool isOpen() const { return file_ != platform::kNoFile; }
  platform::FileHandle handle() const { return file_; }
  // Flushes and closes; false when buffered data could not be written or the close
  // failed. The stream is closed afterwards either way.
  bool close();

  int64_t tell() const { return position_; }
  // Moves the position; a position past the end is allowed (a write there leaves a gap
  // of zero bytes). False, with the position unchanged, for one below 0 or beyond 2^63-1.
  bool seek(int64_t offset, SeekFrom from);

  // Reads up to `size` bytes at the position and advances past what was read. Returns
  // the count (short only at the end of the file), or -1 on error.
  int64_t read(void* buffer, size_t size);
  bool write(const void* data, size_t size);
  bool flush();

  // The file's length, including buffered writes; -1 on error.
  int64_t length();
  // Changes the file's length; the position stays where it is.
  bool setLength(int64_t length);
  // Writes buffered data and makes the file's data durable.
  bool sync();

 private:
  bool ensureBuffers();
  void releaseBuffers();

  platform::FileHandle file_ = platform::kNoFile;
  int64_t position_ = 0;

  // Write window: bytes [windowStart_, windowStart_ + dirty_) wait to be written. Once a
  // write leaves a gap after the dirty bytes, the rest of the window is loaded from the
  // file (tailLoaded_) so that the gap is written back unchanged.
  uint8_t* window_ = nullptr;
  int64_t windowStart_ = 0;
  size_t dirty_ = 0;
  bool tailLoaded_ = false;

  // Read-ahead: bytes [readStart_, readStart_ + readLength_) as they are in the file.
  uint8_t* readAhead_ = nullptr;
  int64_t readStart_ = 0;
  size_t readLength_ = 0;
};
