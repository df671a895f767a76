#include "engine/file_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();
}

FileStream::~FileStream() {
  if (isOpen()) close();
}

bool FileStream::open(const std::wstring& path, platform::FileAccess access) {
  if (isOpen()) close();
  file_ = platform::fileOps().open(path, access);
  position_ = 0;
  dirty_ = 0;
  tailLoaded_ = false;
  readLength_ = 0;
  return isOpen();
}

bool FileStream::close() {
  if (!isOpen()) return true;
  bool ok = flush();
  ok = platform::fileOps().close(file_) && ok;
  file_ = platform::kNoFile;
  releaseBuffers();
  return ok;
}

bool FileStream::ensureBuffers() {
  const platform::FileOps& ops = platform::fileOps();
  if (window_ == nullptr) window_ = static_cast<uint8_t*>(ops.allocate(kWindowSize));
  if (readAhead_ == nullptr) readAhead_ = static_cast<uint8_t*>(ops.allocate(kReadAheadSize));
  return window_ != nullptr && readAhead_ != nullptr;
}

void FileStream::releaseBuffers() {
  const platform::FileOps& ops = platform::fileOps();
  if (window_ != nullptr) ops.release(window_);
  if (readAhead_ != nullptr) ops.release(readAhead_);
  window_ = nullptr;
  readAhead_ = nullptr;
  dirty_ = 0;
  readLength_ = 0;
}

bool FileStream::seek(int64_t offset, SeekFrom from) {
  int64_t base = 0;
  if (from == SeekFrom::Current) base = position_;
  if (from == SeekFrom::End) {
    base = length();
    if (base < 0) return false;
  }
  if (offset > 0 ? base > kMaxPosition - offset : base + offset < 0) return false;
  position_ = base + offset;
  return true;
}

int64_t FileStream::read(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (!flush()) return -1;  // the file must hold what was written before it is read
  if (size > static_cast<uint64_t>(kMaxPosition - position_)) size = static_cast<size_t>(kMaxPosition - position_);
  const platform::FileOps& ops = platform::fileOps();
  if (size >= kReadAheadSize / 2 || !ensureBuffers()) {
    int64_t got = ops.readAt(file_, buffer, size, position_);
    if (got > 0) position_ += got;
    return got;
  }
  bool cached = readLength_ > 0 && position_ >= readStart_ &&
                position_ - readStart_ + static_cast<int64_t>(size) <= static_cast<int64_t>(readLength_);
  if (!cached) {
    // Near the end of the signed range the read-ahead must not reach past it: the system
    // refuses such a read as a whole.
    size_t ahead = static_cast<size_t>(std::min<uint64_t>(kReadAheadSize, static_cast<uint64_t>(kMaxPosition - position_)));
    int64_t got = ops.readAt(file_, readAhead_, ahead, position_);
    if (got < 0) {
      readLength_ = 0;
      return -1;
    }
    readStart_ = position_;
    readLength_ = static_cast<size_t>(got);
  }
  size_t offset = static_cast<size_t>(position_ - readStart_);
  size_t n = std::min(size, readLength_ - offset);
  std::memcpy(buffer, readAhead_ + offset, n);
  position_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

bool FileStream::write(const void* data, size_t size) {
  if (size == 0) return true;
  if (size > static_cast<uint64_t>(kMaxPosition - position_)) return false;
  readLength_ = 0;
  const platform::FileOps& ops = platform::fileOps();
  if (size > kWindowSize / 2 || !ensureBuffers()) {
    if (!flush() || !ops.writeAt(file_, data, size, position_)) return false;
    position_ += static_cast<int64_t>(size);
    return true;
  }
  size_t offset = 0;
  if (!placeWindow(size, offset)) return false;
  if (offset > dirty_ && !loadTail()) return false;
  std::memcpy(window_ + offset, data, size);
  dirty_ = std::max(dirty_, offset + size);
  position_ += static_cast<int64_t>(size);
  return true;
}

bool FileStream::placeWindow(size_t size, size_t& offset) {
  bool inWindow = dirty_ > 0 && position_ >= windowStart_ &&
                  position_ - windowStart_ + static_cast<int64_t>(size) <= static_cast<int64_t>(kWindowSize);
  if (!inWindow) {
    if (!flush()) return false;
    windowStart_ = position_;
  }
  offset = static_cast<size_t>(position_ - windowStart_);
  return true;
}

bool FileStream::loadTail() {
  if (tailLoaded_) return true;
  int64_t got =
      platform::fileOps().readAt(file_, window_ + dirty_, kWindowSize - dirty_, windowStart_ + static_cast<int64_t>(dirty_));
  if (got < 0) return false;
  // Past the end of the file the gap reads as zero bytes, as it would in the file.
  std::memset(window_ + dirty_ + got, 0, kWindowSize - dirty_ - static_cast<size_t>(got));
  tailLoaded_ = true;
  return true;
}

bool FileStream::add(const uint8_t* differences, size_t size) {
  if (size == 0) return true;
  if (size > kWindowSize / 2 || size > static_cast<uint64_t>(kMaxPosition - position_) || !ensureBuffers()) return false;
  readLength_ = 0;
  size_t offset = 0;
  if (!placeWindow(size, offset)) return false;
  if (offset + size > dirty_ && !loadTail()) return false;
  for (size_t i = 0; i < size; ++i) window_[offset + i] = static_cast<uint8_t>(window_[offset + i] + differences[i]);
  dirty_ = std::max(dirty_, offset + size);
  position_ += static_cast<int64_t>(size);
  return true;
}

bool FileStream::flush() {
  if (dirty_ == 0) return true;
  size_t n = dirty_;
  dirty_ = 0;
  tailLoaded_ = false;
  return platform::fileOps().writeAt(file_, window_, n, windowStart_);
}

int64_t FileStream::length() {
  if (!flush()) return -1;
  return platform::fileOps().length(file_);
}

bool FileStream::setLength(int64_t newLength) {
  if (newLength < 0 || !flush()) return false;
  readLength_ = 0;
  return platform::fileOps().setLength(file_, newLength);
}

bool FileStream::sync() { return flush() && platform::fileOps().sync(file_); }
