#pragma once

// A whole file mapped read only, for the maker's random access to OLD and NEW. Touched
// pages count as the process's resident memory until they are released, so long passes
// call release() now and then: the pages stay in the system's cache and come back on the
// next touch, while the maker's own footprint stays bounded whatever the file's size.

#include <cstddef>
#include <cstdint>
#include <string>

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps `path`; prints "cannot read PATH: reason" to standard error on failure.
  bool open(const std::string& path);

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Drops the pages touched so far from the process's resident memory.
  void release() const;

 private:
  std::string path_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Calls release() on files after every `interval` bytes of work, so that a pass over
// files of any size keeps at most about that much of them resident. Files that are
// small together stay resident: releasing them would only cost the time to map them
// again.
class ResidentBudget {
 public:
  static constexpr uint64_t kSmallInputs = 24ull << 20;

  ResidentBudget(const MappedFile& a, const MappedFile& b, uint64_t interval = 8ull << 20)
      : a_(a), b_(b), interval_(a.size() + b.size() <= kSmallInputs ? UINT64_MAX : interval) {}
  void spend(uint64_t bytes) {
    spent_ += bytes;
    if (spent_ >= interval_) {
      a_.release();
      b_.release();
      spent_ = 0;
    }
  }

 private:
  const MappedFile& a_;
  const MappedFile& b_;
  uint64_t interval_;
  uint64_t spent_ = 0;
};
