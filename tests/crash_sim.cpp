#include "tests/crash_sim.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/native_text.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

using platform::FileHandle;
using Kind = FileOperation::Kind;

// The table holds plain functions, so what they share is the process's.
struct Recording {
  platform::FileOps previous = platform::systemFileOps();
  int stopAt = CrashRecorder::kNeverStop;
  int error = EIO;
  bool stopped = false;
  std::vector<FileOperation> log;
  CrashFiles initial;
  int nextFile = 0;
  std::map<std::string, int> linked;  // path -> the file it names now
  struct Open {
    std::string path;
    int file;
  };
  std::map<FileHandle, Open> open;
  // Scratch files vanish in a crash: what is written to them is no part of any state.
  std::set<FileHandle> scratch;
  // Files whose sync was started and not yet finished, and how long the log was then.
  std::map<FileHandle, size_t> syncing;
};
Recording recording;

// Sees a path for the first time: keeps what it holds, and gives its file a number.
void touch(const std::string& path) {
  if (recording.initial.count(path) != 0) return;
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) {
    recording.initial[path] = std::nullopt;
    return;
  }
  recording.initial[path] = readFile(path);
  recording.linked[path] = recording.nextFile++;
}

// True, with the reason recorded, when the call is not to reach the disk: the stop was
// reached before, or this is the operation it names.
bool halted(bool changesTheDisk) {
  if (changesTheDisk && recording.stopAt >= 0 && recording.log.size() >= static_cast<size_t>(recording.stopAt)) {
    recording.stopped = true;
  }
  if (recording.stopped) platform::setLastFileError(recording.error);
  return recording.stopped;
}

void record(Kind kind, const std::string& path, int file, int64_t position = 0, std::string bytes = {}) {
  recording.log.push_back({kind, path, file, position, std::move(bytes)});
}

FileHandle open(const std::wstring& widePath, platform::FileAccess access) {
  bool create = access == platform::FileAccess::CreateNew;
  std::string path = platform::encodeNative(widePath);
  touch(path);
  if (halted(create)) return platform::kNoFile;
  FileHandle handle = recording.previous.open(widePath, access);
  if (handle == platform::kNoFile) return handle;
  if (create || recording.linked.count(path) == 0) recording.linked[path] = recording.nextFile++;
  int file = recording.linked[path];
  if (create) record(Kind::Create, path, file);
  recording.open[handle] = {path, file};
  return handle;
}

FileHandle createScratch(const std::wstring& nearPath) {
  if (halted(false)) return platform::kNoFile;
  FileHandle handle = recording.previous.createScratch(nearPath);
  if (handle != platform::kNoFile) recording.scratch.insert(handle);
  return handle;
}

int64_t readAt(FileHandle handle, void* buffer, size_t size, int64_t position) {
  return halted(false) ? -1 : recording.previous.readAt(handle, buffer, size, position);
}

// The file and path behind a handle; an unknown handle is left to the call to refuse.
Recording::Open opened(FileHandle handle) {
  auto it = recording.open.find(handle);
  return it != recording.open.end() ? it->second : Recording::Open{"?", -1};
}

bool writeAt(FileHandle handle, const void* buffer, size_t size, int64_t position) {
  if (recording.scratch.count(handle) != 0) {
    return !halted(false) && recording.previous.writeAt(handle, buffer, size, position);
  }
  if (halted(true) || !recording.previous.writeAt(handle, buffer, size, position)) return false;
  Recording::Open o = opened(handle);
  record(Kind::Write, o.path, o.file, position, std::string(static_cast<const char*>(buffer), size));
  return true;
}

bool setLength(FileHandle handle, int64_t length) {
  if (halted(true) || !recording.previous.setLength(handle, length)) return false;
  Recording::Open o = opened(handle);
  record(Kind::SetLength, o.path, o.file, length);
  return true;
}

// A sync makes durable what was written to the file before it began: for one started
// apart, before startSync.
bool sync(FileHandle handle) {
  size_t began = recording.log.size();
  if (auto started = recording.syncing.find(handle); started != recording.syncing.end()) {
    began = started->second;
    recording.syncing.erase(started);
  }
  if (halted(true) || !recording.previous.sync(handle)) return false;
  Recording::Open o = opened(handle);
  record(Kind::Sync, o.path, o.file, static_cast<int64_t>(began));
  return true;
}

// After the stop the descriptor is still given back, so that no run leaks one.
bool close(FileHandle handle) {
  recording.syncing.erase(handle);
  recording.open.erase(handle);
  recording.scratch.erase(handle);
  bool closed = recording.previous.close(handle);
  return !halted(false) && closed;
}

bool remove(const std::wstring& widePath) {
  std::string path = platform::encodeNative(widePath);
  touch(path);
  if (halted(true) || !recording.previous.remove(widePath)) return false;
  recording.linked.erase(path);
  record(Kind::Remove, path, -1);
  return true;
}

bool syncFolder(const std::wstring& widePath) {
  if (halted(true) || !recording.previous.syncFolder(widePath)) return false;
  record(Kind::SyncFolder, platform::encodeNative(widePath), -1);
  return true;
}

// Makes nothing durable: the states built from the log already let the disk have
// written any unsynced change, or not.
void startWriteback(FileHandle) {}

// A started sync is recorded where it is finished, as one that covers the log up to its
// start: a power loss before the finish may find it done or not. It runs until it is
// finished, so that a run under test which goes on writing while it waits writes as
// much as it can before the finish.
void startSync(FileHandle handle) { recording.syncing.emplace(handle, recording.log.size()); }
bool syncRunning(FileHandle handle) { return recording.syncing.count(handle) != 0; }

int64_t length(FileHandle handle) { return halted(false) ? -1 : recording.previous.length(handle); }
int64_t allocatedSize(FileHandle handle) { return halted(false) ? -1 : recording.previous.allocatedSize(handle); }
bool lock(FileHandle handle) { return !halted(false) && recording.previous.lock(handle); }
int64_t freeSpace(const std::wstring& path) { return halted(false) ? -1 : recording.previous.freeSpace(path); }
bool shareAccess(FileHandle handle, FileHandle like) {
  return !halted(false) && recording.previous.shareAccess(handle, like);
}

bool identity(FileHandle handle, uint64_t out[2]) { return !halted(false) && recording.previous.identity(handle, out); }
void* allocate(size_t size) { return recording.previous.allocate(size); }
void release(void* block) { recording.previous.release(block); }

}  // namespace

CrashRecorder::CrashRecorder(int stopAt, int error, const platform::FileOps& under) {
  recording = Recording{};
  recording.previous = under;
  recording.stopAt = stopAt;
  recording.error = error;
}

CrashRecorder::~CrashRecorder() {
  recording.stopAt = kNeverStop;
  recording.stopped = false;
}

const platform::FileOps& CrashRecorder::files() {
  // Memory is no file operation: allocations go on as before.
  static const platform::FileOps table = {.open = open,
                                          .createScratch = createScratch,
                                          .readAt = readAt,
                                          .writeAt = writeAt,
                                          .length = length,
                                          .allocatedSize = allocatedSize,
                                          .setLength = setLength,
                                          .sync = sync,
                                          .startWriteback = startWriteback,
                                          .startSync = startSync,
                                          .finishSync = sync,
                                          .syncRunning = syncRunning,
                                          .close = close,
                                          .remove = remove,
                                          .syncFolder = syncFolder,
                                          .lock = lock,
                                          .freeSpace = freeSpace,
                                          .shareAccess = shareAccess,
                                          .identity = identity,
                                          .allocate = allocate,
                                          .release = release};
  return table;
}

const std::vector<FileOperation>& CrashRecorder::operations() const { return recording.log; }

const CrashFiles& CrashRecorder::initialFiles() const { return recording.initial; }

bool CrashRecorder::stopped() const { return recording.stopped; }

namespace {

// A file as the disk holds it: the content as of its last sync, and the changes since.
struct FileImage {
  std::string durable;
  std::vector<const FileOperation*> unsynced;
};

// A name: the file it durably names (none: -1), and the changes to it whose folder was
// not synced since, each with the file it leaves the name naming.
struct Name {
  int durable = -1;
  std::vector<int> pending;
};

std::string applied(std::string content, const FileOperation& op) {
  if (op.kind == Kind::SetLength) {
    content.resize(static_cast<size_t>(op.position), '\0');
    return content;
  }
  return with(std::move(content), static_cast<size_t>(op.position), op.bytes);
}

// The content after the unsynced changes, the write at `torn` (if any) only half done
// and the one at `lost` (if any) not done at all.
std::string replayed(const FileImage& image, size_t torn = SIZE_MAX, size_t lost = SIZE_MAX) {
  std::string content = image.durable;
  for (size_t i = 0; i < image.unsynced.size(); ++i) {
    if (i == lost) continue;
    FileOperation op = *image.unsynced[i];
    if (i == torn) op.bytes.resize(op.bytes.size() / 2);
    content = applied(std::move(content), op);
  }
  return content;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string plural(size_t n, const std::string& what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// What a power loss may leave at one path: each possibility and how it came about.
struct Possibility {
  std::string description;
  std::optional<std::string> content;
};

std::vector<Possibility> possibilities(const Name& name, const std::vector<FileImage>& images) {
  std::vector<Possibility> out;
  size_t k = name.pending.size();
  for (size_t done = 0; done <= k; ++done) {
    std::string how;
    if (k == 1) {
      bool created = name.pending[0] >= 0;
      how = created ? (done == 1 ? "created" : "creation lost") : (done == 1 ? "removed" : "removal lost");
    } else if (k > 1) {
      how = std::to_string(done) + " of " + plural(k, "name change") + " durable";
    }
    int file = done == 0 ? name.durable : name.pending[done - 1];
    if (file < 0) {
      out.push_back({how.empty() ? how : how + ", absent", std::nullopt});
      continue;
    }
    const FileImage& image = images[static_cast<size_t>(file)];
    std::string prefix = how.empty() ? how : how + ", ";
    if (image.unsynced.empty()) {
      out.push_back({how, image.durable});
      continue;
    }
    out.push_back({prefix + plural(image.unsynced.size(), "unsynced change") + " lost", image.durable});
    out.push_back({prefix + "unsynced changes kept", replayed(image)});
    for (size_t i = image.unsynced.size(); i-- > 0;) {
      if (image.unsynced[i]->kind != Kind::Write) continue;
      out.push_back({prefix + "last unsynced write torn", replayed(image, i)});
      break;
    }
    // The disk may take the writes in any order: one of them lost while later ones
    // landed.
    for (size_t i = 0; i + 1 < image.unsynced.size(); ++i) {
      if (image.unsynced[i]->kind != Kind::Write) continue;
      out.push_back({prefix + "unsynced write " + std::to_string(i + 1) + " of " +
                         std::to_string(image.unsynced.size()) + " lost, the later ones kept",
                     replayed(image, SIZE_MAX, i)});
    }
  }
  return out;
}

}  // namespace

std::vector<CrashState> crashStates(const CrashFiles& initial, const std::vector<FileOperation>& log, size_t count) {
  std::vector<FileImage> images;
  std::map<std::string, Name> names;
  std::map<int, int> imageOf;               // the log's file numbers -> images
  std::map<std::string, int> initialImage;  // the files there at the start
  for (const auto& [path, content] : initial) {
    names[path].durable = -1;
    if (!content) continue;
    names[path].durable = initialImage[path] = static_cast<int>(images.size());
    images.push_back({*content, {}});
  }
  // A file the log did not create is the one its path named at the start (if it named
  // none, a file that was empty then).
  auto image = [&](const FileOperation& op) -> FileImage& {
    auto it = imageOf.find(op.file);
    if (it == imageOf.end()) {
      auto start = initialImage.find(op.path);
      int index = start != initialImage.end() ? start->second : static_cast<int>(images.size());
      if (start == initialImage.end()) images.push_back({});
      it = imageOf.emplace(op.file, index).first;
    }
    return images[static_cast<size_t>(it->second)];
  };
  for (size_t i = 0; i < count && i < log.size(); ++i) {
    const FileOperation& op = log[i];
    switch (op.kind) {
      case Kind::Create:
        imageOf[op.file] = static_cast<int>(images.size());
        images.push_back({});
        names[op.path].pending.push_back(imageOf[op.file]);
        break;
      case Kind::Write:
      case Kind::SetLength:
        image(op).unsynced.push_back(&op);
        break;
      case Kind::Sync: {
        // Only the changes logged before the sync began are durable with it.
        FileImage& f = image(op);
        auto covered = std::partition_point(f.unsynced.begin(), f.unsynced.end(), [&](const FileOperation* change) {
          return static_cast<int64_t>(change - log.data()) < op.position;
        });
        std::vector<const FileOperation*> later(covered, f.unsynced.end());
        f.unsynced.erase(covered, f.unsynced.end());
        f.durable = replayed(f);
        f.unsynced = std::move(later);
        break;
      }
      case Kind::Remove:
        names[op.path].pending.push_back(-1);
        break;
      case Kind::SyncFolder:
        for (auto& [path, name] : names) {
          if (folderOf(path) != folderOf(op.path) || name.pending.empty()) continue;
          name.durable = name.pending.back();
          name.pending.clear();
        }
        break;
    }
  }

  // Every combination of the paths' possibilities, the first of those alike kept.
  std::vector<CrashState> states = {{"", {}}};
  for (const auto& [path, name] : names) {
    std::vector<CrashState> next;
    for (const Possibility& p : possibilities(name, images)) {
      for (const CrashState& s : states) {
        CrashState grown = s;
        grown.files[path] = p.content;
        if (!p.description.empty()) {
          grown.description += (grown.description.empty() ? "" : "; ") + baseName(path) + ": " + p.description;
        }
        next.push_back(std::move(grown));
      }
    }
    states = std::move(next);
  }
  std::set<CrashFiles> seen;
  std::vector<CrashState> distinct;
  for (CrashState& s : states) {
    if (!seen.insert(s.files).second) continue;
    if (s.description.empty()) s.description = "everything durable";
    distinct.push_back(std::move(s));
  }
  return distinct;
}

void writeCrashFiles(const CrashFiles& files) {
  for (const auto& [path, content] : files) {
    if (content) {
      writeFile(path, *content);
    } else {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
}

std::string describe(const FileOperation& op) {
  switch (op.kind) {
    case Kind::Create:
      return "create " + op.path;
    case Kind::Write:
      return "write " + plural(op.bytes.size(), "byte") + " at " + std::to_string(op.position) + " to " + op.path;
    case Kind::SetLength:
      return "set the length of " + op.path + " to " + std::to_string(op.position);
    case Kind::Sync:
      return "sync " + op.path;
    case Kind::Remove:
      return "remove " + op.path;
    case Kind::SyncFolder:
      return "sync the folder of " + op.path;
  }
  return "?";
}
