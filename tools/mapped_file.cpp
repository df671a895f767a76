#include "tools/mapped_file.h"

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
  while (!stop_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; })) {
    if (residentFileBytes() > ceiling_) releaseBoth();
  }
}
