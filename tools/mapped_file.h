#pragma once

// A whole file mapped read only, for the maker's random access to OLD and NEW. Touched
// pages count as the process's resident memory until they are released, so long passes
// call release() now and then: the pages stay in the system's cache and come back on the
// next touch, while the maker's own footprint stays bounded whatever the file's size.
// A file cut short under the mapping ends the run with a clear line (see
// signal_cleanup.h) instead of a crash; unchanged() tells whether it changed otherwise.
// The mapping is the platform's: mapped_file_posix.cpp, mapped_file_win32.cpp.

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tools/maker_files.h"
#include "tools/maker_system.h"

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps `path`; prints "cannot read PATH: reason" to standard error on failure.
  bool open(const std::string& path);

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return file_.size(); }
  const std::string& path() const { return file_.path(); }
  // False, with the reason printed, when the file changed since open().
  bool unchanged() const { return file_.unchanged(); }

  // Drops the pages touched so far from the process's resident memory.
  void release() const;

 private:
  InputFile file_;
  const uint8_t* data_ = nullptr;
  int guardSlot_ = -1;
  [[maybe_unused]] uintptr_t mapping_ = 0;  // Windows: the mapping object's handle
};

// Bytes of file pages the process holds resident, the program's own code included; 0
// when the system does not tell. On Windows, where no figure counts mapped pages alone,
// the working set less the private bytes: no more than those pages.
uint64_t residentFileBytes();

// Keeps the files' resident pages under a ceiling that grows with their size, so that a
// pass over files of any size keeps at most about that much of them resident. After
// every `interval` bytes of work it looks at the process's resident file pages and, past
// the ceiling, releases the files. Files that are small together stay resident:
// releasing them would only cost the time to map them again. Releasing on work alone,
// whatever was resident, made the maker three times slower on inputs of 54 MB: the
// matcher counts every byte it compares, so the files were dropped hundreds of times and
// their pages faulted back each time. A pass that touches pages without counting them
// (a long comparison that reports its work only at its end, or sparse looks that each map
// a whole large folio of the cache) is caught by a watch that looks again before the
// headroom left under the ceiling could fill: a file read ahead into the cache cold
// comes in folios of up to 2 MiB, mapped whole at one touch, and the pages of a 1 GiB
// pair grew by 420 MiB in 8 ms, past a watch that looked every 5 ms (peaks of 500 to
// 770 MB where the bound was 270 MiB).
class ResidentBudget {
 public:
  static constexpr uint64_t kSmallInputs = 24ull << 20;
  // The ceiling: with the block index's budget (32 MiB and 4% of the inputs) and the
  // encoder's memory, inside the maker's bound of 64 MiB and 10% of the inputs.
  static constexpr uint64_t kCeilingBase = 24ull << 20;
  static constexpr uint64_t kCeilingShareDivisor = 20;  // 5% of the inputs

  ResidentBudget(const MappedFile& a, const MappedFile& b, uint64_t interval = 8ull << 20);
  ~ResidentBudget();
  ResidentBudget(const ResidentBudget&) = delete;
  ResidentBudget& operator=(const ResidentBudget&) = delete;

  void spend(uint64_t bytes) {
    spent_ += bytes;
    if (spent_ >= interval_) {
      releaseIfOver();
      spent_ = 0;
    }
  }

 private:
  void releaseBoth() const {
    a_.release();
    b_.release();
  }
  // Where the system does not tell the resident pages, releases them anyway.
  void releaseIfOver() const {
    uint64_t resident = residentFileBytes();
    if (resident == 0 || resident > ceiling_) releaseBoth();
  }
  void watch();

 public:
  // How long the watch may wait when `resident` bytes are mapped under `ceiling`: no
  // longer than the headroom takes to fill at the fastest growth seen (50 MiB a
  // millisecond, the cold 1 GiB pair above), within these bounds.
  static constexpr uint64_t kFastestGrowthPerMicrosecond = 64ull << 10;
  static constexpr std::chrono::microseconds kShortestPause{200};
  static constexpr std::chrono::milliseconds kLongestPause{5};
  static std::chrono::microseconds pauseBefore(uint64_t resident, uint64_t ceiling);

 private:
  const MappedFile& a_;
  const MappedFile& b_;
  uint64_t interval_;
  uint64_t ceiling_;
  uint64_t spent_ = 0;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  maker_system::Thread watcher_;
};
