#include "tools/replay_verifier.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/journal.h"
#include "engine/patch_applier.h"
#include "platform/native_text.h"
#include "shell/console_lines.h"
#include "tools/maker_files.h"
#include "tools/maker_system.h"
#include "tools/signal_cleanup.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;

// A replay run on a thread of its own, so that the elapsed time can tick meanwhile.
struct Replay {
  PatchApplier* applier;
  bool ok = false;
  std::atomic<bool> done{false};
  static void run(void* replay) {
    Replay& r = *static_cast<Replay*>(replay);
    r.ok = r.applier->apply();
    r.done.store(true);
  }
};

// Fills `scratch` with OLD's bytes: a clone (no data written, no space taken) where the
// file system offers one, else a copy, after making sure the folder has room for it.
bool copyOld(const InputFile& old, OutputFile& scratch, Progress& progress) {
  if (maker_system::cloneInto(scratch.descriptor(), old.descriptor())) return true;
  std::string folder = folderOf(scratch.path());
  int64_t free = makerFiles().freeSpace(platform::decodeNative(scratch.path()));
  if (free < 0) return reportFileError("find the free space of", folder, platform::lastFileError());
  auto available = static_cast<uint64_t>(free);
  // The copy takes what OLD takes: its holes stay holes.
  if (available < old.allocated()) {
    std::fprintf(stderr,
                 "cannot prove the patch: the replay needs a scratch copy of %s (%" PRIu64
                 " bytes) beside the output in %s, which has %" PRIu64 " bytes free; free some space or pass --no-verify\n",
                 old.path().c_str(), old.allocated(), folder.c_str(), available);
    return false;
  }
  progress.begin("copying", old.size());
  std::vector<uint8_t> buffer(kBufferSize);
  // Pieces of zero bytes are left as holes, so a sparse OLD takes no more room than it does.
  const std::vector<uint8_t> zeros(kBufferSize, 0);
  for (uint64_t done = 0; done < old.size();) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), old.size() - done));
    if (!old.readAt(done, buffer.data(), piece)) return false;
    if (std::memcmp(buffer.data(), zeros.data(), piece) != 0 && !scratch.writeAt(done, buffer.data(), piece)) return false;
    done += piece;
    progress.update(done);
  }
  progress.end();
  return scratch.setLength(old.size()) && old.unchanged();
}

// The offset of the first byte at which the two files differ (the shorter length when
// one is a prefix of the other), or -1 when they are equal; -2 when one cannot be read.
int64_t firstDifference(const InputFile& a, const InputFile& b, Progress& progress) {
  progress.begin("comparing", a.size());
  std::vector<uint8_t> x(kBufferSize), y(kBufferSize);
  uint64_t common = std::min(a.size(), b.size());
  for (uint64_t offset = 0; offset < common;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kBufferSize, common - offset));
    if (!a.readAt(offset, x.data(), piece) || !b.readAt(offset, y.data(), piece)) return -2;
    for (size_t i = 0; i < piece; ++i) {
      if (x[i] != y[i]) return static_cast<int64_t>(offset + i);
    }
    offset += piece;
    progress.update(offset);
  }
  progress.end();
  return a.size() == b.size() ? -1 : static_cast<int64_t>(common);
}

}  // namespace

bool replayRebuildsNew(const std::string& oldPath, const std::string& newPath, const std::string& patchSourcePath,
                       const std::string& outPath, Progress& progress) {
  InputFile old;
  OutputFile scratch;
  if (!old.open(oldPath) || !scratch.create(outPath, "replay") || !copyOld(old, scratch, progress)) return false;

  // The applier keeps an undo journal beside the scratch copy while it works: it goes
  // with the copy, whatever ends the run.
  const std::wstring journalPath = journalPathFor(platform::decodeNative(scratch.path()));
  const std::string journal = platform::encodeNative(journalPath);
  int journalSlot = signal_cleanup::remember(journal);
  if (journalSlot < 0) return false;
  progress.begin("replaying", 0);
  PatchApplier applier(signal_cleanup::stoppableFiles(makerFiles()), consoleLines());
  applier.setTargetPath(platform::decodeNative(scratch.path()));
  applier.setPatchSourcePath(platform::decodeNative(patchSourcePath));
  // The applier reports no progress of its own; the elapsed time ticks meanwhile. Its
  // thread (and the ones it starts to sync) never takes a stop, which is then handled
  // here, where the files are made. Where no thread can be had, the replay runs here,
  // with stops held until it ends.
  Replay replay{&applier};
  maker_system::Thread thread;
  {
    signal_cleanup::StopsHeld held;
    if (!maker_system::startThread(thread, Replay::run, &replay)) Replay::run(&replay);
  }
  while (!replay.done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the line redraws at its own pace
    progress.tick();
  }
  maker_system::joinThread(thread);
  const bool ok = replay.ok;
  progress.end();
  makerFiles().remove(journalPath);  // left only by an undoing that failed
  signal_cleanup::forget(journalSlot);
  if (!ok) {
    std::fprintf(stderr, "the patch failed when replayed on a copy of %s\n", oldPath.c_str());
    return false;
  }

  InputFile result, expected;
  if (!result.open(scratch.path()) || !expected.open(newPath)) return false;
  int64_t at = firstDifference(result, expected, progress);
  if (at == -2 || !expected.unchanged()) return false;
  if (at >= 0) {
    std::fprintf(stderr, "the patch does not rebuild %s from %s: the result differs at byte %" PRId64 "\n",
                 newPath.c_str(), oldPath.c_str(), at);
    return false;
  }
  return true;
}
