#include "platform/file.h"

#include <chrono>
#include <new>

#include "platform/file_backend.h"
#include "platform/process.h"

namespace platform {
namespace {

// Work buffers start on a page: the system copies file data into them several times
// faster. Measured on an AMD EPYC virtual machine, 1 GiB read in 1 MiB pieces: 0.12 s
// into a page-aligned buffer, 0.74 s into one that starts 16 bytes into a page, as a
// large block from malloc does (the processor's copy stalls when its destination sits
// a few bytes after its source's place in a page).
constexpr std::align_val_t kBufferAlignment{4096};

void* allocate(size_t size) { return ::operator new(size, kBufferAlignment, std::nothrow); }
void release(void* block) { ::operator delete(block, kBufferAlignment); }

thread_local int lastError = 0;

// The syncs running on threads of their own. Only the main thread starts and finishes
// them. The program syncs one file at a time this way; a few slots leave room, and
// without a free slot (or a thread) finishSync does the sync itself.
backend::SyncThread running[4];

// The slot of `file`'s running sync; with kNoFile, a free slot. nullptr when none.
backend::SyncThread* slotOf(FileHandle file) {
  for (backend::SyncThread& task : running) {
    if (task.file == file) return &task;
  }
  return nullptr;
}

void freeSlot(backend::SyncThread& task) {
  task.file = kNoFile;
  task.thread = 0;
  task.error = 0;
  task.again = false;
  task.ended.store(false, std::memory_order_relaxed);
}

struct Joined {
  int error;
  bool again;
};

// Waits for a running sync and frees its slot; what it found is returned.
Joined join(backend::SyncThread& task) {
  backend::waitSyncThread(task);
  Joined done{task.error, task.again};
  freeSlot(task);
  return done;
}

void startSync(FileHandle file) {
  if (file == kNoFile) return;
  if (backend::SyncThread* task = slotOf(file)) {
    task->again = true;  // finishSync waits for that one, then syncs again
    return;
  }
  backend::SyncThread* slot = slotOf(kNoFile);
  if (slot == nullptr) return;
  slot->file = file;
  if (!backend::startSyncThread(*slot)) freeSlot(*slot);
}

bool finishSync(FileHandle file) {
  backend::SyncThread* task = file == kNoFile ? nullptr : slotOf(file);
  if (task == nullptr) return backend::sync(file);
  Joined done = join(*task);
  if (done.error != 0) {
    setLastFileError(done.error);
    return false;
  }
  return !done.again || backend::sync(file);
}

bool syncRunning(FileHandle file) {
  backend::SyncThread* task = file == kNoFile ? nullptr : slotOf(file);
  return task != nullptr && !task->ended.load(std::memory_order_acquire);
}

// A sync still running on the handle ends first: its number may name another file
// right after the close.
bool closeFile(FileHandle file) {
  if (backend::SyncThread* task = file == kNoFile ? nullptr : slotOf(file)) join(*task);
  return backend::closeFile(file);
}

}  // namespace

const FileOps& systemFileOps() {
  static const FileOps ops = {
      .open = backend::openFile,
      .createScratch = backend::createScratch,
      .readAt = backend::readAt,
      .writeAt = backend::writeAt,
      .length = backend::length,
      .allocatedSize = backend::allocatedSize,
      .setLength = backend::setLength,
      .sync = backend::sync,
      .startWriteback = backend::startWriteback,
      .startSync = startSync,
      .finishSync = finishSync,
      .syncRunning = syncRunning,
      .close = closeFile,
      .remove = backend::removeFile,
      .syncFolder = backend::syncFolder,
      .lock = backend::lockFile,
      .freeSpace = backend::freeSpace,
      .shareAccess = backend::shareAccess,
      .identity = backend::identity,
      .allocate = allocate,
      .release = release,
  };
  return ops;
}

int lastFileError() { return lastError; }

std::wstring folderOf(const std::wstring& path) {
  size_t end = kBackslashIsSeparator ? path.find_last_of(L"/\\:") : path.rfind(L'/');
  return end == std::wstring::npos ? std::wstring(L".") : path.substr(0, end + 1);
}

void setLastFileError(int code) { lastError = code; }

namespace backend {

void runSync(SyncThread& task) {
  // The reason is this thread's own until it is handed over.
  task.error = sync(task.file) ? 0 : lastFileError();
  task.ended.store(true, std::memory_order_release);
}

std::wstring scratchNameIn(const std::wstring& folder, uint64_t process, int attempt) {
  // The clock tells apart two processes that got the same number a while apart.
  auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::wstring name = folder == L"." ? std::wstring() : folder;
  name.append(L".selfpatch-scratch");
  for (uint64_t number : {process, ticks % 1000000007u, static_cast<uint64_t>(attempt)}) {
    wchar_t digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
      number /= 10;
    } while (number != 0);
    name.push_back(L'-');
    while (count > 0) name.push_back(digits[--count]);
  }
  return name;
}

std::wstring trimErrorText(std::wstring text) {
  while (!text.empty() &&
         (text.back() == L'.' || text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) {
    text.pop_back();
  }
  return text;
}

}  // namespace backend
}  // namespace platform
