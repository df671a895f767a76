#include "tests/io_faults.h"

#include <map>
#include <set>

namespace {

using platform::FileHandle;
using Kind = IoFaults::Kind;
using Mode = IoFaults::Mode;

// The table holds plain functions, so the state they share is the process's; one
// IoFaults object at a time.
struct State {
  bool active = false;  // an IoFaults object lives
  Mode mode = Mode::None;
  int n = 0;
  int error = EIO;
  int reads = 0;
  std::vector<IoFaults::Call> calls;
  std::map<FileHandle, bool> open;  // handle -> opened for writing
  std::set<FileHandle> scratch;
};
State state;

const platform::FileOps& real() { return platform::systemFileOps(); }

// Logs a call and tells whether it is to fail. With no IoFaults alive, calls pass
// straight through, logged nowhere.
bool fails(Kind kind, FileHandle file, size_t size) {
  if (!state.active) return false;
  int index = static_cast<int>(state.calls.size()) + 1;
  bool fail = (state.mode == Mode::FailOne && index == state.n) || (state.mode == Mode::FailFrom && index >= state.n);
  auto it = state.open.find(file);
  state.calls.push_back({kind, file, it != state.open.end() && it->second, state.scratch.count(file) != 0, size, fail});
  if (fail) platform::setLastFileError(state.error);
  return fail;
}

// The call just logged, to complete its entry; null when nothing is logged.
IoFaults::Call* logged() { return state.active ? &state.calls.back() : nullptr; }

FileHandle open(const std::wstring& path, platform::FileAccess access) {
  bool fail = fails(Kind::Open, platform::kNoFile, 0);
  bool writable = access != platform::FileAccess::Read;
  if (IoFaults::Call* call = logged()) call->writable = writable;
  if (fail) return platform::kNoFile;
  FileHandle file = real().open(path, access);
  if (IoFaults::Call* call = logged()) call->file = file;
  if (file != platform::kNoFile && state.active) state.open[file] = writable;
  return file;
}

FileHandle createScratch(const std::wstring& nearPath) {
  bool fail = fails(Kind::CreateScratch, platform::kNoFile, 0);
  if (IoFaults::Call* call = logged()) {
    call->writable = true;
    call->scratch = true;
  }
  if (fail) return platform::kNoFile;
  FileHandle file = real().createScratch(nearPath);
  if (IoFaults::Call* call = logged()) call->file = file;
  if (file != platform::kNoFile && state.active) {
    state.open[file] = true;
    state.scratch.insert(file);
  }
  return file;
}

int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position) {
  if (fails(Kind::Read, file, size)) return -1;
  int64_t got = real().readAt(file, buffer, size, position);
  if (state.active && state.mode == Mode::ShortRead && ++state.reads == state.n && got > 0) {
    logged()->injected = true;
    return got / 2;
  }
  return got;
}

bool writeAt(FileHandle file, const void* buffer, size_t size, int64_t position) {
  return !fails(Kind::Write, file, size) && real().writeAt(file, buffer, size, position);
}

int64_t length(FileHandle file) { return fails(Kind::Length, file, 0) ? -1 : real().length(file); }

int64_t allocatedSize(FileHandle file) {
  return fails(Kind::AllocatedSize, file, 0) ? -1 : real().allocatedSize(file);
}

bool setLength(FileHandle file, int64_t newLength) {
  return !fails(Kind::SetLength, file, 0) && real().setLength(file, newLength);
}

bool sync(FileHandle file) { return !fails(Kind::Sync, file, 0) && real().sync(file); }

// A sync in two halves is one call here, made where the program waits for it: the calls
// stay in the order a run makes them, and each can fail alone. It is never seen running,
// so the program waits for it at the first chance (the crash recorder's runs until
// waited for: the two orders between them).
void startSync(FileHandle) {}
bool syncRunning(FileHandle) { return false; }

// A close that fails still gives the descriptor back, as close(2) does.
bool close(FileHandle file) {
  bool fail = fails(Kind::Close, file, 0);
  state.open.erase(file);
  state.scratch.erase(file);
  return real().close(file) && !fail;
}

bool remove(const std::wstring& path) { return !fails(Kind::Remove, platform::kNoFile, 0) && real().remove(path); }

bool syncFolder(const std::wstring& path) {
  return !fails(Kind::SyncFolder, platform::kNoFile, 0) && real().syncFolder(path);
}

bool lock(FileHandle file) { return !fails(Kind::Lock, file, 0) && real().lock(file); }

int64_t freeSpace(const std::wstring& path) {
  return fails(Kind::FreeSpace, platform::kNoFile, 0) ? -1 : real().freeSpace(path);
}

bool shareAccess(FileHandle file, FileHandle like) {
  return !fails(Kind::ShareAccess, file, 0) && real().shareAccess(file, like);
}

bool identity(FileHandle file, uint64_t out[2]) {
  return !fails(Kind::Identity, file, 0) && real().identity(file, out);
}

void* allocate(size_t size) { return fails(Kind::Allocate, platform::kNoFile, size) ? nullptr : real().allocate(size); }

}  // namespace

IoFaults::IoFaults(Mode mode, int n, int error) {
  state = State{};
  state.active = true;
  state.mode = mode;
  state.n = n;
  state.error = error;
}

IoFaults::~IoFaults() { state = State{}; }

const platform::FileOps& IoFaults::files() {
  static const platform::FileOps table = [] {
    platform::FileOps ops = real();
    ops.open = open;
    ops.createScratch = createScratch;
    ops.readAt = readAt;
    ops.writeAt = writeAt;
    ops.length = length;
    ops.allocatedSize = allocatedSize;
    ops.setLength = setLength;
    ops.sync = sync;
    ops.startSync = startSync;
    ops.finishSync = sync;
    ops.syncRunning = syncRunning;
    ops.close = close;
    ops.remove = remove;
    ops.syncFolder = syncFolder;
    ops.lock = lock;
    ops.freeSpace = freeSpace;
    ops.shareAccess = shareAccess;
    ops.identity = identity;
    ops.allocate = allocate;
    return ops;
  }();
  return table;
}

const std::vector<IoFaults::Call>& IoFaults::calls() const { return state.calls; }

int IoFaults::openFiles() const { return static_cast<int>(state.open.size()); }

const char* kindName(IoFaults::Kind kind) {
  switch (kind) {
    case Kind::Open:
      return "open";
    case Kind::CreateScratch:
      return "createScratch";
    case Kind::Read:
      return "read";
    case Kind::Write:
      return "write";
    case Kind::Length:
      return "length";
    case Kind::AllocatedSize:
      return "allocatedSize";
    case Kind::SetLength:
      return "setLength";
    case Kind::Sync:
      return "sync";
    case Kind::Close:
      return "close";
    case Kind::Remove:
      return "remove";
    case Kind::SyncFolder:
      return "syncFolder";
    case Kind::Lock:
      return "lock";
    case Kind::FreeSpace:
      return "freeSpace";
    case Kind::ShareAccess:
      return "shareAccess";
    case Kind::Identity:
      return "identity";
    case Kind::Allocate:
      return "allocate";
  }
  return "?";
}
