#pragma once

// The maker's files in progress must not outlive it. On POSIX a run ended by any signal
// whose default action ends a process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGALRM, the user and real-time signals, the limits' and a crash's: all but SIGKILL,
// which cannot be caught) removes every temporary file it created, then dies of the
// signal, as the caller expects; an input that shrinks under its mapping (SIGBUS on a
// page past the new end) ends the run with a clear line and exit code 1 instead of a
// crash. On Windows a console's Ctrl+C, Ctrl+Break or closing, and the user's logoff or
// the system's shutdown, do the same removal before the process ends (a mapped file
// cannot be cut short there). The handlers only read a fixed table filled in advance.
// One back end per platform: signal_cleanup_posix.cpp, signal_cleanup_win32.cpp.

#include <cstddef>
#include <string>

#include "platform/file.h"

namespace signal_cleanup {

// Installs the handlers that the maker's file work needs in any process, once; later
// calls do nothing. On POSIX: an input cut short under its mapping, and the SIGXFSZ of a
// write past the file size limit, which is let pass, so that the write fails with a
// message like any other (sent by another process, it is a stop like the others). On
// Windows all of them, stops included.
void install();
// Takes over, once, every signal that ends the process by default, so that a stop
// removes the maker's files before the process dies of it; those the process already
// handles or ignores are left as they are. For the maker's own program, which owns its
// signals: a host of the maker's code keeps its own (a fuzzer's timer is SIGALRM).
void installStops();

// Remembers `path` as a file to remove if the process is stopped; `file`, when given, is
// the maker's handle on it, which Windows wants closed before the file can go. Returns a
// slot for forget(), or -1 when the table is full (the caller then fails: a file that
// could be left behind is not created).
int remember(const std::string& path, platform::FileHandle file = platform::kNoFile);
void forget(int slot);

// The table for the engine's runs inside the maker (the replay), wrapping `files`: on
// Windows it keeps each handle it opens, so that a stop can close them before removing
// the files they are on (the replay's scratch copy and journal); on POSIX, where an open
// file can be removed, it is `files` itself. Valid until the next call.
const platform::FileOps& stoppableFiles(const platform::FileOps& files);

// While one lives, a stop waits: a file created meanwhile is in the table before any
// handler looks at it. On POSIX the wait holds only for the thread that made it, and a
// stop goes to any thread that does not hold it; so the maker starts its threads while
// one lives (a thread keeps the held stops of the one that started it), and stops reach
// only the thread that creates the files.
class StopsHeld {
 public:
  StopsHeld();
  ~StopsHeld();
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;

 private:
  alignas(16) unsigned char saved_[128];  // the back end's state to restore (a signal mask)
};

// Ends the run when memory runs out (the maker's allocation failure handler): says so
// on standard error, removes every file in the table and exits with 1.
[[noreturn]] void endOutOfMemory();
inline constexpr char kOutOfMemoryLine[] =
    "not enough memory to make the patch; close other programs and make it again, or make it on a machine with "
    "more memory\n";

// Remembers the mapping [begin, begin + size) of the input `path`; a fault inside it
// means the file was cut short while the maker read it.
int rememberMapping(const void* begin, size_t size, const std::string& path);
void forgetMapping(int slot);

}  // namespace signal_cleanup
