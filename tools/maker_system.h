#pragma once

// What the maker asks of the system beyond the file table (platform/file.h): one back end
// per platform, maker_system_posix.cpp and maker_system_win32.cpp. Paths are the maker's
// narrow ones (platform/native_text.h: the locale's bytes on POSIX, UTF-8 on Windows);
// a failure's reason is left in platform::lastFileError(), as the table leaves its own.

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace maker_system {

enum class PathKind { Missing, Regular, Folder, Link, Other };

// What is at `path`; a link is taken as itself, never followed.
bool pathKind(const std::string& path, PathKind& kind);

// Two numbers that together name the file at `path` on this machine (volume and file
// number), a link followed; false when there is none or it cannot be looked at. Nothing
// is opened for reading, so a watcher of the file sees no use of it.
bool identityOf(const std::string& path, uint64_t (&identity)[2]);

// What tells one version of a file from another: its size, the room it takes on its
// device (less than its size when it has holes) and when it was last written.
struct FileStamp {
  uint64_t size = 0;
  uint64_t allocated = 0;
  int64_t modified[2] = {};  // the system's own units, compared only
  bool sameVersion(const FileStamp& other) const {
    return size == other.size && modified[0] == other.modified[0] && modified[1] == other.modified[1];
  }
};
bool stampOf(platform::FileHandle file, FileStamp& stamp);

// Gives a finished output the permissions `mode` grants less the umask. Nothing to do
// on Windows, where a file takes its folder's ACL and runs by its name.
bool setMode(platform::FileHandle file, unsigned mode);

// Puts the closed file `from` in place of `to`, which may exist, in one step: readers of
// `to` see the old file or the new one, never a mix. On Windows the move is written
// through to the disk before it returns; on POSIX the caller syncs the folder.
bool renameOver(const std::string& from, const std::string& to);

// Makes the empty `to` a clone of `from` sharing its blocks, where the file system can
// (Btrfs, XFS); false otherwise, without a reason: the caller copies instead.
bool cloneInto(platform::FileHandle to, platform::FileHandle from);

// This process's number, to make names that other processes are unlikely to pick.
uint64_t processNumber();

// A reason the maker tells apart: a name already taken.
bool isExistsError(int code);
// The reason given when a table of the maker's own is full.
extern const int kTooManyFilesError;

// The system's text for `code`, as the maker prints it.
std::string describeError(int code);

// Lets a console show the maker's lines, whose paths are in the narrow form: on Windows
// a console is switched to UTF-8 until the maker ends; nothing to do on POSIX.
void prepareConsole();

// Lets large blocks that the maker frees go back to the system at once. The maker makes
// a patch several ways one after another (maker.cpp), each with an index and buffers of
// tens of MiB: glibc otherwise keeps such blocks, once one has been freed, in a heap
// that only grows, and the ways' memory would add up (a third more on a 27 MB pair).
// Nothing to do on Windows, whose heap gives large blocks back by itself.
void returnLargeBlocks();
// A thread of the maker's own. std::thread reports a thread the system cannot give by
// throwing, which ended the maker with "terminate called" under a tight memory limit;
// here that is a false return, and the caller goes on without the thread.
struct Thread {
  void (*run)(void*) = nullptr;
  void* argument = nullptr;
  uintptr_t handle = 0;
  bool started = false;
};
// Starts `run(argument)` on a new thread; false when the system cannot start one.
bool startThread(Thread& thread, void (*run)(void*), void* argument);
// Waits for a started thread to end; nothing to do for one that never started.
void joinThread(Thread& thread);

// The selfpatch program a patch made here runs on by default: "selfpatch" on Linux,
// "selfpatch.exe" on Windows.
extern const char kNativeStubName[];

}  // namespace maker_system
