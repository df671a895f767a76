#include "engine/fingerprint.h"

#include <algorithm>

#include "engine/journal.h"

namespace {

uint64_t scramble(uint64_t x) {
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 32);
}

// Adds the window [start, start + size) clipped to the file, unless it is empty or lies
// in `written`.
void addWindow(int64_t start, int64_t size, int64_t length, const IntervalSet& written, Fingerprint& f) {
  if (f.count >= Fingerprint::kMaxWindows) return;
  start = std::max<int64_t>(start, 0);
  int64_t end = std::min(start + size, length);
  if (start >= end || written.overlaps(start, end)) return;
  f.position[f.count] = start;
  f.length[f.count] = end - start;
  ++f.count;
}

// A window's place in [start, end): anywhere it fits whole, chosen by `seed`.
int64_t placeIn(int64_t start, int64_t end, uint64_t seed) {
  int64_t room = end - start - Fingerprint::kWindowSize;
  return room <= 0 ? start : start + static_cast<int64_t>(scramble(seed) % static_cast<uint64_t>(room + 1));
}

}  // namespace

void placeWindows(int64_t length, int64_t salt, const IntervalSet& written, const IntervalSet& before,
                  Fingerprint& f) {
  f = Fingerprint{};
  constexpr int kHalf = Fingerprint::kMaxWindows / 2;
  const uint64_t seed = scramble(static_cast<uint64_t>(salt) + 1);
  const auto& ranges = before.ranges();
  const size_t n = ranges.size();
  for (size_t j = 0; j < std::min<size_t>(n, kHalf); ++j) {
    const IntervalSet::Range& r = ranges[j * n / std::min<size_t>(n, kHalf)];
    addWindow(placeIn(r.start, r.end, seed + j), Fingerprint::kWindowSize, length, written, f);
  }
  // The rest in strata over the whole file: a file cut short or replaced differs
  // somewhere, and most likely not only where the last batch wrote.
  const int spread = Fingerprint::kMaxWindows - static_cast<int>(f.count);
  for (int i = 0; i < spread && length > 0; ++i) {
    int64_t start = length / spread * i, end = i + 1 == spread ? length : length / spread * (i + 1);
    addWindow(placeIn(start, end, seed + kHalf + static_cast<uint64_t>(i)), Fingerprint::kWindowSize, length,
              written, f);
  }
}

bool windowsOverlap(const Fingerprint& f, const IntervalSet& written) {
  for (int64_t i = 0; i < f.count; ++i) {
    if (written.overlaps(f.position[i], f.position[i] + f.length[i])) return true;
  }
  return false;
}

IoStatus sumWindows(TargetOperations& target, const Fingerprint& f, uint64_t& checksum) {
  JournalChecksum sum(0x46505254);
  uint8_t bytes[Fingerprint::kWindowSize];
  for (int64_t i = 0; i < f.count; ++i) {
    IoStatus status = target.readZeroPadded(f.position[i], bytes, f.length[i]);
    if (status != IoStatus::Ok) return status;
    sum.add(&f.position[i], sizeof f.position[i]);
    sum.add(bytes, static_cast<size_t>(f.length[i]));
  }
  checksum = sum.value();
  return IoStatus::Ok;
}

bool windowsPlausible(const Fingerprint& f, int64_t length) {
  if (f.count < 0 || f.count > Fingerprint::kMaxWindows) return false;
  for (int64_t i = 0; i < f.count; ++i) {
    if (f.position[i] < 0 || f.length[i] <= 0 || f.length[i] > Fingerprint::kWindowSize ||
        f.position[i] > length - f.length[i]) {
      return false;
    }
  }
  return true;
}
