#pragma once

// A buffered stream on one file, with a current position that seeks move and reads and
// writes advance. It replaces the C library's streams for two reasons: every result is
// reported (a failed write is never lost in a buffer), and small writes scattered over a
// region are gathered in a write window and reach the file as one large write instead
// of one system call each.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/file.h"

enum class SeekFrom { Start, Current, End };

class FileStream {
 public:
  // The write window; a write larger than half of it goes to the file directly.
  static constexpr size_t kWindowSize = 256 * 1024;
  // A write further than this past the window's changed bytes starts a window of its own.
  static constexpr size_t kMaxCleanGap = 4096;
  // Reads smaller than half of this that come near one another are served from a
  // buffer of this size read around them.
  static constexpr size_t kReadAheadSize = 64 * 1024;

  // Every call on the file goes through `files`, which must outlive the stream.
  explicit FileStream(const platform::FileOps& files) : files_(&files) {}
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  [[nodiscard]] bool open(const std::wstring& path, platform::FileAccess access);
  // A new, empty scratch file beside `nearPath` (see FileOps::createScratch).
  [[nodiscard]] bool openScratch(const std::wstring& nearPath);
  bool isOpen() const { return file_ != platform::kNoFile; }
  platform::FileHandle handle() const { return file_; }
  // Flushes and closes; false when buffered data could not be written or the close
  // failed. The stream is closed afterwards either way.
  [[nodiscard]] bool close();

  int64_t tell() const { return position_; }
  // Moves the position; a position past the end is allowed (a write there leaves a gap
  // of zero bytes). False, with the position unchanged, for one below 0 or beyond 2^63-1.
  [[nodiscard]] bool seek(int64_t offset, SeekFrom from) {
    // Most seeks go to a position given whole, once per small step: no call for them.
    if (from != SeekFrom::Start || offset < 0) return seekFrom(offset, from);
    position_ = offset;
    return true;
  }

  // Reads up to `size` bytes at the position and advances past what was read. Returns
  // the count (short only at the end of the file), or -1 on error.
  int64_t read(void* buffer, size_t size) {
    // Most reads are a command's few bytes or a small step's undo bytes, inside the
    // read-ahead and with no write waiting: served here, without a call.
    if (dirty_ == 0 && size - 1 < kReadAheadSize / 2 - 1 && position_ >= readStart_ &&
        position_ - readStart_ + static_cast<int64_t>(size) <= static_cast<int64_t>(readLength_)) {
      std::memcpy(buffer, readAhead_ + (position_ - readStart_), size);
      lastRead_ = position_;
      position_ += static_cast<int64_t>(size);
      return static_cast<int64_t>(size);
    }
    return readAround(buffer, size);
  }
  [[nodiscard]] bool write(const void* data, size_t size);
  // Adds each of `size` bytes (mod 256, at most kWindowSize / 2 of them) to the byte at
  // the position and advances past them; bytes past the end of the file count as zero.
  // The bytes are changed in the write window, so a run of nearby additions costs one
  // read and one write of the window, not one of each per addition.
  [[nodiscard]] bool add(const uint8_t* differences, size_t size);
  [[nodiscard]] bool flush() { return dirty_ == 0 || writeWindow(); }

  // The file's length, including buffered writes; -1 on error.
  int64_t length();
  // Changes the file's length; the position stays where it is.
  [[nodiscard]] bool setLength(int64_t length);
  // Writes buffered data and makes the file's data durable.
  [[nodiscard]] bool sync();
  // Hands the buffered writes to the file and starts writing them to the device without
  // waiting (see FileOps::startWriteback); false when the hand-over fails.
  [[nodiscard]] bool startWriteback();
  // sync() in two halves (see FileOps::startSync): startSync hands the buffered writes to
  // the file and starts making them durable; finishSync waits for that and tells how it
  // went. What is written in between is not made durable by it.
  [[nodiscard]] bool startSync();
  [[nodiscard]] bool finishSync();
  // Whether a started sync still runs (finishSync would wait).
  bool syncRunning() const { return files_->syncRunning(file_); }
  const platform::FileOps& files() const { return *files_; }
  // The system's reason for the last call of this stream that failed, taken right where
  // it failed (0 before any): what a failure of the stream is reported with, whatever
  // calls on other files came after it.
  int error() const { return error_; }

 private:
  // Keeps the reason of the call that has just failed; false.
  bool noteFailure() {
    error_ = platform::lastFileError();
    return false;
  }
  [[nodiscard]] bool adopt(platform::FileHandle file);
  int64_t readAround(void* buffer, size_t size);
  [[nodiscard]] bool seekFrom(int64_t offset, SeekFrom from);
  // Writes the window's dirty bytes out.
  [[nodiscard]] bool writeWindow();
  [[nodiscard]] bool ensureBuffers();
  // Keeps the read-ahead the file's image: `size` bytes about to be written at the
  // position replace those it holds.
  void updateReadAhead(const uint8_t* bytes, size_t size);
  void releaseBuffers();
  // Makes the window hold [position, position + size), writing out what it held when it
  // cannot; `offset` is where the position lies in it.
  [[nodiscard]] bool placeWindow(size_t size, size_t& offset);
  // Makes the window's first `end` bytes hold the file's (or newer) bytes, loading from
  // the file what it does not hold yet.
  [[nodiscard]] bool load(size_t end);

  const platform::FileOps* files_;
  platform::FileHandle file_ = platform::kNoFile;
  int error_ = 0;
  int64_t position_ = 0;

  // Write window: bytes [windowStart_, windowStart_ + dirty_) wait to be written. Once a
  // write leaves a gap after the dirty bytes, or an addition needs the bytes it adds to,
  // the window is loaded from the file up to there (loaded_, at least dirty_), so that
  // the gap is written back unchanged.
  static constexpr size_t kLoadSize = 32 * 1024;
  uint8_t* window_ = nullptr;
  int64_t windowStart_ = 0;
  size_t dirty_ = 0;
  size_t loaded_ = 0;

  // Read-ahead: bytes [readStart_, readStart_ + readLength_) as they are in the file.
  // lastRead_: where the last small read started (-1 before the first).
  uint8_t* readAhead_ = nullptr;
  int64_t readStart_ = 0;
  size_t readLength_ = 0;
  int64_t lastRead_ = -1;
};
