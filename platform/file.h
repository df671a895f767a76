#pragma once

// Positioned file I/O, the only way the program touches files. Every operation goes
// through a table of plain functions that the caller hands to what it builds: the
// program hands on the system's, and tests their own, that make any single call fail
// (or a read come back short) or record the calls, without the callees knowing.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using FileHandle = int;
constexpr FileHandle kNoFile = -1;

enum class FileAccess {
  Read,       // an existing file, read only
  ReadWrite,  // an existing file, read and write; never created or truncated
  CreateNew,  // a new, empty file, read and write; fails when anything is at the path,
              // a link included (so a link planted there cannot redirect the writes).
              // Only its owner may open it until shareAccess() widens that.
};

// Every operation that fails records the system's reason for the calling thread, read
// back with lastFileError().
struct FileOps {
  // Opens without locking other openers out; only regular files: anything else at the
  // path (a folder, a device, a FIFO, a socket) is refused before it is opened for
  // writing, without waiting, with a reason that isNotRegularFileError() tells. kNoFile
  // on failure.
  FileHandle (*open)(const std::wstring& path, FileAccess access);
  // A new, empty file for scratch data, read and write, that no other program opens by
  // name and that goes away when it is closed or the program ends, however it ends. It
  // lies in the folder that holds `nearPath` (where the system cannot promise that, its
  // name is removed at once), except on Windows, where a power loss can leave it: there
  // it lies in the system's temporary folder. kNoFile on failure.
  FileHandle (*createScratch)(const std::wstring& nearPath);
  // Reads up to `size` bytes at `position`: the count read, 0 at the end of the file,
  // -1 on error. Retries interrupted calls; a short count means the end was reached.
  int64_t (*readAt)(FileHandle file, void* buffer, size_t size, int64_t position);
  // Writes all `size` bytes at `position`, growing the file as needed.
  bool (*writeAt)(FileHandle file, const void* buffer, size_t size, int64_t position);
  // The file's length, or -1 on error.
  int64_t (*length)(FileHandle file);
  // Bytes of the device that the file's data takes: less than its length for a sparse
  // file, whose holes take none until they are written. -1 on error.
  int64_t (*allocatedSize)(FileHandle file);
  bool (*setLength)(FileHandle file, int64_t length);
  // Makes the file's data durable on the storage device.
  bool (*sync)(FileHandle file);
  // Starts writing the file's changed data to the device and returns at once, so that a
  // later sync finds less to wait for. Only a hint: nothing is durable until sync()
  // says so, and sync() reports any failure to write. Does nothing where the system
  // has no such call (Windows).
  void (*startWriteback)(FileHandle file);
  // sync() in two halves, so that the program can go on with other work while the
  // device takes the data: startSync starts making the data written so far durable and
  // returns at once; finishSync waits for that and tells how it went, as sync() would
  // have for the data written before startSync. What is written or resized in between
  // may or may not be made durable by it. The sync runs on a thread of its own; where
  // none can be had, finishSync does it. A finishSync without a started one is a sync().
  void (*startSync)(FileHandle file);
  bool (*finishSync)(FileHandle file);
  // Whether a started sync of the file still runs, so that finishSync would wait: for
  // doing other work meanwhile. False when none was started.
  bool (*syncRunning)(FileHandle file);
  // Gives the handle back, and with it any lock taken through it; waits first for a
  // started sync of it.
  bool (*close)(FileHandle file);
  // Deletes the file at `path`. Windows refuses while the file is open.
  bool (*remove)(const std::wstring& path);
  // Makes the creation or removal of `path` durable: syncs the folder that holds it
  // (a bare name is in the current folder). Nothing to do where the file system
  // journals its folders (Windows).
  bool (*syncFolder)(const std::wstring& path);
  // Takes an exclusive lock on the whole file, held until the handle is closed, without
  // waiting: false when anyone else holds it (another process, or another handle on
  // the same file in this process; isLockedError() tells that case apart) or on error.
  // The handle must be open for writing. On POSIX it keeps out only those who ask for
  // a lock too; on Windows it keeps every other handle from reading or writing the
  // file while the locking handle goes on as before.
  bool (*lock)(FileHandle file);
  // Bytes the user may still write on the volume of the folder holding `path`; -1 on
  // error.
  int64_t (*freeSpace)(const std::wstring& path);
  // Gives `file` (made by CreateNew) the read and write permissions that `like` has, so
  // that a file holding another file's bytes is never open to more readers than that
  // file. Nothing to do on Windows, where a new file takes its folder's ACL as the
  // other file did.
  bool (*shareAccess)(FileHandle file, FileHandle like);
  // Two numbers that together name the open file on this machine (volume and file
  // number), equal for two handles on one file whatever path opened them.
  bool (*identity)(FileHandle file, uint64_t out[2]);
  // Large work buffers come from here too, so that running out of memory can be tested.
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};

// The operating system's implementation.
const FileOps& systemFileOps();

// The reason of the calling thread's last failed file operation: an errno value on
// POSIX, a GetLastError() value on Windows.
int lastFileError();
void setLastFileError(int code);
// The system's own text for `code` in the user's language, without a final period or
// line break.
std::wstring describeFileError(int code);
// True when `code` says another holder has the file locked or open exclusively.
bool isLockedError(int code);
// The folder that holds `path`, with its final separator ("dir/" for "dir/file", and on
// Windows "C:" for "C:file"), or "." for a bare name.
std::wstring folderOf(const std::wstring& path);

// True when `code` says there is no file at the path.
bool isNotFoundError(int code);
// True when `code` says this user may not do that to the file or its folder.
bool isAccessDeniedError(int code);
// True when `code` says a name in the path is longer than the file system takes.
bool isNameTooLongError(int code);
// True when `code` is open's reason for a path that names no regular file.
bool isNotRegularFileError(int code);
// True when `code` says the volume (or this user's share of it) has no room left.
bool isDiskFullError(int code);

}  // namespace platform
