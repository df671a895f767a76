#include "tools/mapped_file.h"

#include <algorithm>
#include <chrono>

#include "tools/signal_cleanup.h"

ResidentBudget::ResidentBudget(const MappedFile& a, const MappedFile& b, uint64_t interval)
    : a_(a), b_(b), interval_(a.size() + b.size() <= kSmallInputs ? UINT64_MAX : interval),
      ceiling_(kCeilingBase + (a.size() + b.size()) / kCeilingShareDivisor) {
  if (interval_ == UINT64_MAX) return;
  // Else a stop could land on the watcher while the maker creates a file it has not yet
  // put in the cleanup table, and leave that file behind.
  signal_cleanup::StopsHeld held;
  // Without the watch, the counted work alone keeps the pages down.
  maker_system::startThread(watcher_, [](void* budget) { static_cast<ResidentBudget*>(budget)->watch(); }, this);
}

ResidentBudget::~ResidentBudget() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  maker_system::joinThread(watcher_);
}

void ResidentBudget::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::chrono::microseconds pause = kLongestPause;
  while (!stop_.wait_for(lock, pause, [this] { return stopping_; })) {
    const uint64_t resident = residentFileBytes();
    if (resident > ceiling_) releaseBoth();
    pause = pauseBefore(resident, ceiling_);
  }
}

std::chrono::microseconds ResidentBudget::pauseBefore(uint64_t resident, uint64_t ceiling) {
  const uint64_t headroom = resident < ceiling ? ceiling - resident : 0;
  const auto fill = std::chrono::microseconds(headroom / kFastestGrowthPerMicrosecond);
  return std::clamp(fill, kShortestPause, std::chrono::microseconds(kLongestPause));
}
