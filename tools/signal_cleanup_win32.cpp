#include "tools/signal_cleanup.h"

#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "platform/native_text.h"
#include "platform/windows_api.h"

namespace signal_cleanup {
namespace {

constexpr int kSlots = 16;
constexpr size_t kPathSize = 4096;

// A slot is written while `used` is false and published by setting it, so the handler
// never reads a path half written.
struct PathSlot {
  std::atomic<bool> used{false};
  std::atomic<platform::FileHandle> file{platform::kNoFile};
  wchar_t path[kPathSize];
};

PathSlot g_files[kSlots];
std::mutex g_claim;  // only for claiming slots, never taken in the handler

// Handles the engine opened through stoppableFiles() and has not closed yet.
struct OpenSlot {
  std::atomic<platform::FileHandle> file{platform::kNoFile};
};
constexpr int kOpenSlots = 64;
OpenSlot g_open[kOpenSlots];
const platform::FileOps* g_inner = nullptr;
platform::FileOps g_stoppable;

// A handle the table is full for stays open at a stop, and its file with it.
platform::FileHandle track(platform::FileHandle file) {
  for (OpenSlot& slot : g_open) {
    platform::FileHandle none = platform::kNoFile;
    if (file == platform::kNoFile || slot.file.compare_exchange_strong(none, file)) break;
  }
  return file;
}

platform::FileHandle trackedOpen(const std::wstring& path, platform::FileAccess access) {
  return track(g_inner->open(path, access));
}

platform::FileHandle trackedScratch(const std::wstring& nearPath) { return track(g_inner->createScratch(nearPath)); }

bool trackedClose(platform::FileHandle file) {
  for (OpenSlot& slot : g_open) {
    platform::FileHandle held = file;
    if (slot.file.compare_exchange_strong(held, platform::kNoFile)) break;
  }
  return g_inner->close(file);
}

void closeSystemHandle(platform::FileHandle file) {
  if (file != platform::kNoFile) CloseHandle(reinterpret_cast<HANDLE>(_get_osfhandle(file)));
}

// Held while a file is created and put in the table, and by the handler while it removes
// the files: a stop never comes between the two.
CRITICAL_SECTION g_hold;
std::once_flag g_holdMade;

void makeHold() {
  std::call_once(g_holdMade, [] { InitializeCriticalSection(&g_hold); });
}

// The console's handler runs on a thread of its own while the maker goes on: for Ctrl+C
// and Ctrl+Break, the console's window closed, the user logging off and the system
// shutting down, the events that end a console program. Windows
// deletes no file that is open without sharing its deletion, which the runtime's files
// are not: the maker's handles on them, and the engine's, are closed first. The run ends
// as an unhandled Ctrl+C ends a program, so that the caller sees how it ended.
void removeAll() {
  EnterCriticalSection(&g_hold);
  for (OpenSlot& slot : g_open) closeSystemHandle(slot.file.exchange(platform::kNoFile));
  for (PathSlot& slot : g_files) {
    if (!slot.used.load(std::memory_order_acquire)) continue;
    closeSystemHandle(slot.file.exchange(platform::kNoFile));
    DeleteFileW(slot.path);
  }
}

BOOL WINAPI onStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  removeAll();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// A crash (an access violation, an illegal instruction) that nothing handles: unless the
// filter installed before (the runtime's, for its signals) lets the run go on, the files
// go and the system ends the process as it would have.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
LONG WINAPI onCrash(EXCEPTION_POINTERS* exception) {
  LONG verdict = g_previousFilter != nullptr ? g_previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
  if (verdict != EXCEPTION_CONTINUE_EXECUTION) removeAll();
  return verdict;
}

// abort(), and std::terminate through it: the runtime's SIGABRT, which Windows has no
// other signal for. The runtime ends the process with exit code 3 once this returns.
void onAbort(int) { removeAll(); }

}  // namespace

void endOutOfMemory() {
  std::fputs(kOutOfMemoryLine, stderr);
  std::fflush(stderr);
  removeAll();
  ExitProcess(1);
}

void install() {
  static std::once_flag once;
  makeHold();
  std::call_once(once, [] {
    SetConsoleCtrlHandler(onStop, TRUE);
    g_previousFilter = SetUnhandledExceptionFilter(onCrash);
    std::signal(SIGABRT, onAbort);
  });
}

// A console's events and a crash are the process's on Windows whoever hosts the maker's
// code: install() takes them all.
void installStops() { install(); }

int remember(const std::string& path, platform::FileHandle file) {
  std::wstring wide = platform::decodeNative(path);
  if (wide.size() >= kPathSize) return -1;
  std::lock_guard<std::mutex> lock(g_claim);
  for (int index = 0; index < kSlots; ++index) {
    PathSlot& slot = g_files[index];
    if (slot.used.load(std::memory_order_acquire)) continue;
    wide.copy(slot.path, wide.size());
    slot.path[wide.size()] = L'\0';
    slot.file.store(file);
    slot.used.store(true, std::memory_order_release);
    return index;
  }
  return -1;
}

void forget(int slot) {
  if (slot < 0) return;
  g_files[slot].used.store(false, std::memory_order_release);
  g_files[slot].file.store(platform::kNoFile);
}

const platform::FileOps& stoppableFiles(const platform::FileOps& files) {
  g_inner = &files;
  g_stoppable = files;
  g_stoppable.open = trackedOpen;
  g_stoppable.createScratch = trackedScratch;
  g_stoppable.close = trackedClose;
  return g_stoppable;
}

StopsHeld::StopsHeld() : saved_{} {
  makeHold();
  EnterCriticalSection(&g_hold);
}

StopsHeld::~StopsHeld() { LeaveCriticalSection(&g_hold); }

// A file mapped on Windows cannot be cut short: there is nothing to guard.
int rememberMapping(const void*, size_t, const std::string&) { return 0; }
void forgetMapping(int) {}

}  // namespace signal_cleanup
