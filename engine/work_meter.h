#pragma once

// How far a run has come, for the progress line of a long apply. The work is counted in
// bytes of the run's long passes: the target read whole to tell its state, the command
// stream walked (and decoded) before the first change, the bytes the steps place, and
// the result read back. The total grows as the run learns it (the steps' bytes are known
// once the stream has been walked), so the share done may go back a little; what shows
// it keeps the highest.
//
// The lines hear of it only when at least a thousandth of what is expected has been done
// since they last did, so that counting a step costs an addition and a comparison: a
// patch of many small Adds takes hundreds of thousands of steps.

#include <cstdint>

#include "engine/apply_report.h"

class WorkMeter {
 public:
  explicit WorkMeter(const ApplyLines& lines) : lines_(lines) {}

  // More work to come, or (negative) less than was expected.
  void expect(int64_t bytes) {
    total_ = bytes < 0 && static_cast<uint64_t>(-bytes) > total_ ? 0 : total_ + static_cast<uint64_t>(bytes);
    next_ = done_ + total_ / kTellings;
  }

  void advance(uint64_t bytes) {
    done_ += bytes;
    if (done_ < next_) return;
    next_ = done_ + total_ / kTellings;
    if (lines_.progress != nullptr) lines_.progress(done_ < total_ ? done_ : total_, total_);
  }

 private:
  static constexpr uint64_t kTellings = 1000;

  const ApplyLines& lines_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  uint64_t next_ = 0;
};
