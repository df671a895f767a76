#include "engine/file_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();
}

FileStream::~FileStream() {
  // An owner that cares whether the last writes landed closes the stream itself first.
  if (isOpen()) (void)close();
}

bool FileStream::open(const std::wstring& path, platform::FileAccess access) {
  // As at destruction: an owner that cares how the file before ended closes it first.
  if (isOpen()) (void)close();
  return adopt(files_->open(path, access));
}

bool FileStream::openScratch(const std::wstring& nearPath) {
  if (isOpen()) (void)close();  // as in open()
  return adopt(files_->createScratch(nearPath));
}

bool FileStream::adopt(platform::FileHandle file) {
  file_ = file;
  position_ = 0;
  dirty_ = 0;
  loaded_ = 0;
  readLength_ = 0;
  lastRead_ = -1;
  return isOpen() || noteFailure();
}

bool FileStream::close() {
  if (!isOpen()) return true;
  bool ok = flush();
  ok = (files_->close(file_) || noteFailure()) && ok;
  file_ = platform::kNoFile;
  releaseBuffers();
  return ok;
}

bool FileStream::ensureBuffers() {
  const platform::FileOps& ops = *files_;
  if (window_ == nullptr) window_ = static_cast<uint8_t*>(ops.allocate(kWindowSize));
  if (readAhead_ == nullptr) readAhead_ = static_cast<uint8_t*>(ops.allocate(kReadAheadSize));
  return window_ != nullptr && readAhead_ != nullptr;
}

void FileStream::releaseBuffers() {
  const platform::FileOps& ops = *files_;
  if (window_ != nullptr) ops.release(window_);
  if (readAhead_ != nullptr) ops.release(readAhead_);
  window_ = nullptr;
  readAhead_ = nullptr;
  dirty_ = 0;
  loaded_ = 0;
  readLength_ = 0;
}

bool FileStream::seekFrom(int64_t offset, SeekFrom from) {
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

int64_t FileStream::readAround(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (!flush()) return -1;  // the file must hold what was written before it is read
  if (size > static_cast<uint64_t>(kMaxPosition - position_)) size = static_cast<size_t>(kMaxPosition - position_);
  const platform::FileOps& ops = *files_;
  auto readDirect = [&] {
    int64_t got = ops.readAt(file_, buffer, size, position_);
    if (got < 0) noteFailure();
    if (got > 0) position_ += got;
    return got;
  };
  if (size >= kReadAheadSize / 2 || !ensureBuffers()) return readDirect();
  int64_t last = lastRead_;
  lastRead_ = position_;
  bool cached = readLength_ > 0 && position_ >= readStart_ &&
                position_ - readStart_ + static_cast<int64_t>(size) <= static_cast<int64_t>(readLength_);
  if (!cached) {
    // Reading around pays for reads that come near one another (a run of small undo
    // bytes, short moves working down the file); a lone read would only copy bytes
    // nobody asks for.
    const int64_t around = static_cast<int64_t>(kReadAheadSize);
    if (last < 0 || position_ - last >= around || last - position_ >= around) return readDirect();
    // Working toward the start of the file, the buffer ends where this read does.
    int64_t start = position_ < last ? std::max<int64_t>(0, position_ + static_cast<int64_t>(size) - around) : position_;
    // Near the end of the signed range the buffer must not reach past it: the system
    // refuses such a read as a whole.
    size_t length = static_cast<size_t>(std::min<uint64_t>(kReadAheadSize, static_cast<uint64_t>(kMaxPosition - start)));
    int64_t got = ops.readAt(file_, readAhead_, length, start);
    if (got < 0) {
      noteFailure();
      readLength_ = 0;
      return -1;
    }
    readStart_ = start;
    readLength_ = static_cast<size_t>(got);
  }
  size_t offset = static_cast<size_t>(position_ - readStart_);
  if (offset >= readLength_) return 0;  // the file ends before the position
  size_t n = std::min(size, readLength_ - offset);
  std::memcpy(buffer, readAhead_ + offset, n);
  position_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

bool FileStream::write(const void* data, size_t size) {
  if (size == 0) return true;
  if (size > static_cast<uint64_t>(kMaxPosition - position_)) return false;
  const platform::FileOps& ops = *files_;
  if (size > kWindowSize / 2 || !ensureBuffers()) {
    if (!flush() || !(ops.writeAt(file_, data, size, position_) || noteFailure())) {
      readLength_ = 0;  // what the file holds there is not known now
      return false;
    }
    updateReadAhead(static_cast<const uint8_t*>(data), size);
    position_ += static_cast<int64_t>(size);
    return true;
  }
  size_t offset = 0;
  if (!placeWindow(size, offset)) return false;
  if (!load(offset)) return false;
  updateReadAhead(static_cast<const uint8_t*>(data), size);
  std::memcpy(window_ + offset, data, size);
  dirty_ = std::max(dirty_, offset + size);
  loaded_ = std::max(loaded_, dirty_);
  position_ += static_cast<int64_t>(size);
  return true;
}

void FileStream::updateReadAhead(const uint8_t* bytes, size_t size) {
  if (readLength_ == 0) return;
  int64_t start = std::max(position_, readStart_);
  int64_t end = std::min(position_ + static_cast<int64_t>(size), readStart_ + static_cast<int64_t>(readLength_));
  if (start < end) {
    std::memcpy(readAhead_ + (start - readStart_), bytes + (start - position_), static_cast<size_t>(end - start));
  }
}

bool FileStream::placeWindow(size_t size, size_t& offset) {
  // A write that lands more than a page past the dirty bytes starts a window of its own:
  // the window goes out whole, and the clean bytes in a wider gap would be written again
  // for nothing (to the disk too, when the file was made durable since they changed).
  bool inWindow = dirty_ > 0 && position_ >= windowStart_ &&
                  position_ - windowStart_ <= static_cast<int64_t>(dirty_ + kMaxCleanGap) &&
                  position_ - windowStart_ + static_cast<int64_t>(size) <= static_cast<int64_t>(kWindowSize);
  if (!inWindow) {
    if (!flush()) return false;
    windowStart_ = position_;
  }
  offset = static_cast<size_t>(position_ - windowStart_);
  return true;
}

bool FileStream::load(size_t end) {
  if (end <= loaded_) return true;
  // A little more than asked: additions come in runs, and each load is a system call.
  size_t until = std::min(kWindowSize, std::max(end, loaded_ + kLoadSize));
  int64_t got = files_->readAt(file_, window_ + loaded_, until - loaded_, windowStart_ + static_cast<int64_t>(loaded_));
  if (got < 0) return noteFailure();
  // Past the end of the file the gap reads as zero bytes, as it would in the file.
  std::memset(window_ + loaded_ + got, 0, until - loaded_ - static_cast<size_t>(got));
  loaded_ = until;
  return true;
}

bool FileStream::add(const uint8_t* differences, size_t size) {
  if (size == 0) return true;
  if (size > kWindowSize / 2 || size > static_cast<uint64_t>(kMaxPosition - position_) || !ensureBuffers()) return false;
  size_t offset = 0;
  if (!placeWindow(size, offset)) return false;
  if (!load(offset + size)) return false;
  for (size_t i = 0; i < size; ++i) window_[offset + i] = static_cast<uint8_t>(window_[offset + i] + differences[i]);
  updateReadAhead(window_ + offset, size);
  dirty_ = std::max(dirty_, offset + size);
  position_ += static_cast<int64_t>(size);
  return true;
}

bool FileStream::writeWindow() {
  size_t n = dirty_;
  dirty_ = 0;
  loaded_ = 0;
  if (files_->writeAt(file_, window_, n, windowStart_)) return true;
  noteFailure();
  // The read-ahead holds these bytes too, and the file may not.
  readLength_ = 0;
  return false;
}

int64_t FileStream::length() {
  if (!flush()) return -1;
  int64_t length = files_->length(file_);
  if (length < 0) noteFailure();
  return length;
}

bool FileStream::setLength(int64_t newLength) {
  if (newLength < 0 || !flush()) return false;
  readLength_ = 0;
  return files_->setLength(file_, newLength) || noteFailure();
}

bool FileStream::sync() { return flush() && (files_->sync(file_) || noteFailure()); }

bool FileStream::startWriteback() {
  if (!flush()) return false;
  files_->startWriteback(file_);
  return true;
}

bool FileStream::startSync() {
  if (!flush()) return false;
  files_->startSync(file_);
  return true;
}

bool FileStream::finishSync() { return flush() && (files_->finishSync(file_) || noteFailure()); }
