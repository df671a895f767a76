#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Helpers for tests that run built programs and look at files.

struct ProgramResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// A program started by startProgram; its standard output and error are pipes.
struct RunningProgram {
  int pid = -1;
  int out = -1;
  int err = -1;
};

// How a started program's standard descriptors 0, 1 and 2 are set up. Usual: no input
// (the null device), and pipes for output and error that finishProgram reads. Closed:
// the program starts with the descriptor closed (`prog >&-`). Unread: a pipe whose
// reading end is closed before the program starts (`prog | true`), so that every write
// to it fails, and raises SIGPIPE, which the program then gets with its default action
// as a shell's pipeline gives it.
enum class Stream { Usual, Closed, Unread };
using Streams = std::array<Stream, 3>;

// Starts `program` with `arguments` (the name is added first), its standard descriptors
// as `streams` says, and the given extra environment entries ("NAME=value").
RunningProgram startProgram(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {}, const Streams& streams = {});
// Starts `program` as startProgram does, but on a terminal of its own (a pseudo-terminal
// that is its controlling terminal and all three of its standard streams): `out` then
// reads what the terminal shows, standard error included, and `err` is -1.
RunningProgram startOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment = {});
// Reads the program's output until both pipes are closed, then waits for its exit.
ProgramResult finishProgram(RunningProgram& program);

// startProgram and finishProgram in one; the output of a stream that is not Usual is
// left empty.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}, const Streams& streams = {});

// When runUntilKilled ends a program with SIGKILL, as a power loss or a crash would: at
// whichever comes first of a time after the start and a file reaching a size. Nothing
// in the program is told; where it stands when killed is up to the system's scheduling.
struct KillPoint {
  std::chrono::microseconds after{-1};  // negative: no time limit
  std::string file;                     // empty: no file is watched
  int64_t size = 0;                     // kill once `file` exists and holds this many bytes
};

// Runs `program` like runProgram, but kills it at `when` unless it ended before; the
// result's signal is SIGKILL when it was killed. Its output is read once it has ended,
// so it must write less than a pipe holds (64 KiB) meanwhile.
ProgramResult runUntilKilled(const std::string& program, const std::vector<std::string>& arguments,
                             const KillPoint& when, const std::vector<std::string>& environment = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Names in `folder` other than `keep`.
std::vector<std::string> strayFiles(const std::string& folder, const std::vector<std::string>& keep);
// The names, each followed by a space.
std::string joined(const std::vector<std::string>& names);
// The wide form of an ASCII path, as the program's own layers take it.
inline std::wstring toWidePath(const std::string& path) { return std::wstring(path.begin(), path.end()); }

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
