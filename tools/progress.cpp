/*
 * Keeps one terminal line per step and redraws it in place. begin() closes a step still open,
 * resets the counters and draws at once; later calls go through redraw(), which limits drawing by
 * work done and by time, and end() forces a last draw and a newline. When disabled, no step
 * becomes active and nothing is drawn.
 */
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kBarWidth = 24;
// Units of work between two looks at the clock.
constexpr uint64_t kCheckInterval = 1 << 20;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

bool Progress::wanted() { return isatty(STDERR_FILENO) == 1; }

std::string formatRate(double bytesPerSecond) {
  const char* units[] = {"B/s", "kB/s", "MB/s", "GB/s"};
  int unit = 0;
  // Stops at the last unit, so 4e12 stays in GB/s as 4000.0.
  while (bytesPerSecond >= 1000 && unit < 3) {
    bytesPerSecond /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytesPerSecond, units[unit]);
  return text;
}

std::string formatDuration(double seconds) {
  // Rounds before splitting into fields, so 59.6 becomes 60 and prints as 1:00 rather than 0:60.
  long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

void Progress::begin(const std::string& step, uint64_t total) {
  end();
  if (!enabled_) return;
  step_ = step;
  total_ = total;
  active_ = true;
  nextCheck_ = 0;
  lastDone_ = 0;
  start_ = std::chrono::steady_clock::now();
  // Backdated by one interval so that the first draw passes the time check.
  lastDraw_ = start_ - kRedrawInterval;
  redraw(0, false);
}

void Progress::end() {
  if (!active_) return;
  // Throttling can leave the last drawn count short of the total, so the closing line shows the
  // step as complete.
  redraw(total_ > lastDone_ ? total_ : lastDone_, true);
  std::fputc('\n', stderr);
  active_ = false;
}

void Progress::redraw(uint64_t done, bool final) {
  if (!active_) return;
  // Set before the time check, so a skipped draw also puts off the next look at the clock.
  nextCheck_ = done + kCheckInterval;
  auto now = std::chrono::steady_clock::now();
  if (!final && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  lastDone_ = done;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  if (total_ == 0) {
    std::fprintf(stderr, "\r%-10s %s ", step_.c_str(), formatDuration(elapsed).c_str());
    std::fflush(stderr);
    return;
  }
  // Capped at 1 so the bar cannot outgrow its width; a share of 0.25 fills 6 of 24 places.
  double share = done >= total_ ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
  int filled = static_cast<int>(share * kBarWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string tail = final ? formatDuration(elapsed) + " total"
                           : (rate > 0 ? formatDuration(static_cast<double>(done >= total_ ? 0 : total_ - done) / rate) + " left" : "");
  // The trailing spaces cover leftovers of a slightly longer previous line.
  std::fprintf(stderr, "\r%-10s [%s] %3d%% %s %s   ", step_.c_str(), bar.c_str(), static_cast<int>(share * 100),
               formatRate(rate).c_str(), tail.c_str());
  std::fflush(stderr);
}
