#pragma once

// A progress line on standard error for the maker's long steps: the step's name, a bar,
// the share done, the rate and the time left. It draws only when standard error is a
// terminal, so that scripts and logs see nothing but errors.

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { end(); }

  // True when standard error is a terminal.
  static bool wanted();

  // Starts a step of `total` units (bytes); a total of 0 shows only the name.
  void begin(const std::string& step, uint64_t total);
  // Cheap to call often: the line is redrawn at most a few times a second.
  void update(uint64_t done) {
    if (enabled_ && done >= nextCheck_) redraw(done, false);
  }
  // For a step of unknown size: redraws the elapsed time if a redraw is due.
  void tick() {
    if (enabled_) redraw(lastDone_, false);
  }
  // Finishes the step's line.
  void end();

 private:
  void redraw(uint64_t done, bool final);

  bool enabled_;
  bool active_ = false;
  std::string step_;
  uint64_t total_ = 0;
  uint64_t nextCheck_ = 0;
  uint64_t lastDone_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// "12.3 MB/s"-style text for a rate, and "1:05"-style text for seconds.
std::string formatRate(double bytesPerSecond);
std::string formatDuration(double seconds);
