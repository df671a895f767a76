#pragma once

// The file operations that each back end (file_posix.cpp, file_win32.cpp) implements;
// systemFileOps() puts them in the table. Their contracts are those of FileOps; each
// records its reason with setLastFileError() when it fails.

#include <atomic>
#include <cstdint>

#include "platform/file.h"

namespace platform::backend {

FileHandle openFile(const std::wstring& path, FileAccess access);
FileHandle createScratch(const std::wstring& nearPath);
int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position);
[[nodiscard]] bool writeAt(FileHandle file, const void* buffer, size_t size, int64_t position);
int64_t length(FileHandle file);
int64_t allocatedSize(FileHandle file);
[[nodiscard]] bool setLength(FileHandle file, int64_t newLength);
[[nodiscard]] bool sync(FileHandle file);
void startWriteback(FileHandle file);

// A sync of `file` on a thread of its own (FileOps::startSync).
struct SyncThread {
  FileHandle file = kNoFile;
  uintptr_t thread = 0;
  int error = 0;       // the sync's reason when it failed; read once the thread has ended
  bool again = false;  // started again while it ran: the file may have changed since
  std::atomic<bool> ended{false};  // set by the thread as it ends, so that it can be asked
};
// What the thread runs (in file.cpp): sync(task.file), then its reason and the end.
void runSync(SyncThread& task);
// Starts a thread that runs runSync(task); false when no thread could be started.
[[nodiscard]] bool startSyncThread(SyncThread& task);
// Waits for the thread to end.
void waitSyncThread(SyncThread& task);
[[nodiscard]] bool closeFile(FileHandle file);
[[nodiscard]] bool removeFile(const std::wstring& path);
[[nodiscard]] bool syncFolder(const std::wstring& path);
[[nodiscard]] bool lockFile(FileHandle file);
int64_t freeSpace(const std::wstring& path);
[[nodiscard]] bool shareAccess(FileHandle file, FileHandle like);
[[nodiscard]] bool identity(FileHandle file, uint64_t out[2]);

// A name for a scratch file in `folder` (as folderOf gives it) that no file has yet,
// most likely: the caller creates it exclusively and tries another on a clash.
std::wstring scratchNameIn(const std::wstring& folder, uint64_t process, int attempt);
// A system error text without the period, spaces and line break it may end with.
std::wstring trimErrorText(std::wstring text);

}  // namespace platform::backend
