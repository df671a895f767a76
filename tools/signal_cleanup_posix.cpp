#include "tools/signal_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace signal_cleanup {
namespace {

constexpr int kSlots = 16;
constexpr size_t kPathSize = 4096;

// A slot is written while `used` is false and published by setting it, so a handler
// never reads a path half written.
struct PathSlot {
  std::atomic<bool> used{false};
  char path[kPathSize];
};

struct MappingSlot {
  std::atomic<bool> used{false};
  uintptr_t begin = 0;
  uintptr_t end = 0;
  char path[kPathSize];
};

PathSlot g_files[kSlots];
MappingSlot g_mappings[kSlots];
std::mutex g_claim;  // only for claiming slots, never taken in a handler

void say(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void removeAll() {
  for (PathSlot& slot : g_files) {
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
}

// Every signal whose default action ends the process. SIGKILL (and SIGSTOP, which only
// stops it) cannot be caught: a run killed so leaves its temporary files, which are
// hidden, named as the maker's (".OUT.selfpatch-XXXXXX") and never taken for a finished
// OUT. The real-time signals end a process too; they are added in install().
constexpr int kFatalSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#elif defined(SIGIO)
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
    // Those the system sends for a fault of the thread that runs into it, or that abort()
    // raises in it; they are never held (see StopsHeld), as a fault that comes while its
    // signal is blocked ends the process at once, with no handler.
    SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
};
bool faultSignal(int signal) {
  for (int fault : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    if (signal == fault) return true;
  }
  return false;
}

// The signals a stop may come by that are not faults: all the rest, real-time ones
// included. A handler runs with these held too, so that a second stop waits for it.
sigset_t heldStops() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kFatalSignals) {
    if (!faultSignal(signal)) sigaddset(&set, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

// Dies of `signal` as if no handler had been installed, so that the parent sees how the
// run ended.
void dieOf(int signal) {
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
}

void onStop(int signal) {
  removeAll();
  dieOf(signal);
}

// A write past the file size limit raises SIGXFSZ in the writer, as the system's own
// signal (sent by no other process), and fails with EFBIG, which the maker reports as
// it reports a full disk: that one is let pass. Sent by anyone else it is a stop.
void onFileSizeLimit(int signal, siginfo_t* info, void*) {
  if (info->si_code == SI_USER && info->si_pid == getpid()) return;
  onStop(signal);
}

void onBusError(int signal, siginfo_t* info, void*) {
  uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappingSlot& slot : g_mappings) {
    if (slot.used.load(std::memory_order_acquire) && at >= slot.begin && at < slot.end) {
      say("cannot read ");
      say(slot.path);
      say(": the file was cut short while it was being read\n");
      removeAll();
      _exit(1);
    }
  }
  // A fault of some other kind: a crash, and reported as one.
  removeAll();
  dieOf(signal);
}

template <typename Slot>
Slot* claim(Slot (&slots)[kSlots], const std::string& path, int& index) {
  if (path.size() >= kPathSize) return nullptr;
  for (index = 0; index < kSlots; ++index) {
    if (!slots[index].used.load(std::memory_order_acquire)) {
      std::memcpy(slots[index].path, path.c_str(), path.size() + 1);
      return &slots[index];
    }
  }
  return nullptr;
}

}  // namespace

void endOutOfMemory() {
  say(kOutOfMemoryLine);
  removeAll();
  _exit(1);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction withInfo = {};
    withInfo.sa_mask = heldStops();
    withInfo.sa_flags = SA_SIGINFO;
    withInfo.sa_sigaction = onBusError;
    sigaction(SIGBUS, &withInfo, nullptr);
    withInfo.sa_sigaction = onFileSizeLimit;
    sigaction(SIGXFSZ, &withInfo, nullptr);
  });
}

void installStops() {
  install();
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    stop.sa_mask = heldStops();
    // A signal the maker was started with ignored (SIGHUP under nohup, a parent's
    // SIGPIPE) does not end it, and stays ignored. Handlers do not pass through exec:
    // any other found here is a runtime's of this process (a sanitizer's), and a stop
    // must remove the files all the same. SIGBUS and SIGXFSZ are install()'s.
    auto takeOver = [&stop](int signal) {
      struct sigaction now = {};
      if (signal == SIGBUS || signal == SIGXFSZ || sigaction(signal, nullptr, &now) != 0 ||
          ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)) {
        return;
      }
      sigaction(signal, &stop, nullptr);
    };
    for (int signal : kFatalSignals) takeOver(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) takeOver(signal);
  });
}

int remember(const std::string& path, platform::FileHandle) {
  std::lock_guard<std::mutex> lock(g_claim);
  int index = 0;
  PathSlot* slot = claim(g_files, path, index);
  if (slot == nullptr) return -1;
  slot->used.store(true, std::memory_order_release);
  return index;
}

const platform::FileOps& stoppableFiles(const platform::FileOps& files) { return files; }

// The signals wait in the mask of the thread that creates the maker's files. A fault
// signal sent by another process in between (kill -SEGV) does not wait: that could
// leave the file just created.
StopsHeld::StopsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t stops = heldStops();
  pthread_sigmask(SIG_BLOCK, &stops, reinterpret_cast<sigset_t*>(saved_));
}

StopsHeld::~StopsHeld() { pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr); }

void forget(int slot) {
  if (slot >= 0) g_files[slot].used.store(false, std::memory_order_release);
}

int rememberMapping(const void* begin, size_t size, const std::string& path) {
  std::lock_guard<std::mutex> lock(g_claim);
  int index = 0;
  MappingSlot* slot = claim(g_mappings, path, index);
  if (slot == nullptr) return -1;
  slot->begin = reinterpret_cast<uintptr_t>(begin);
  slot->end = slot->begin + size;
  slot->used.store(true, std::memory_order_release);
  return index;
}

void forgetMapping(int slot) {
  if (slot >= 0) g_mappings[slot].used.store(false, std::memory_order_release);
}

}  // namespace signal_cleanup
