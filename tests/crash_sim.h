#pragma once

// Crash simulation on the file seam, the method of the crash-consistency studies (ALICE,
// CrashMonkey) and of SQLite's crash tests: record the file operations a run makes, cut
// the record after any operation, and build every state of the files that a power loss
// at that point could leave on the disk. A test then puts each state in place, runs the
// program again and checks that it recovers.
//
// What a power loss may leave, file by file:
// - A file's data is durable up to its last sync (to where it began, for one started
//   apart from its finish: FileOps::startSync). The writes and length changes after
//   it may all be lost, may all have reached the disk, or may all have reached it except
//   the last write, which is torn: only the first half of its bytes (rounded down) made
//   it. Half rather than a sector, so that a torn write is a new state however small the
//   write is (a record header, a length field).
// - Creating or removing a name is durable only once the folder that holds it is synced
//   (FileOps::syncFolder). Until then the name may still be as it was: of several such
//   changes to one name, any leading part may have reached the disk.
// - The disk may also take unsynced writes out of order: any one of them may be lost
//   while the others, later ones included, landed.
// Every file chooses independently; states that come out alike are given once. Not
// modelled: other subsets of the unsynced writes, and a write that failed after writing
// a part (a failed call is not recorded).
//
// Paths are kept as the program named them, in their native form; a name must be
// spelled the same way in every call (and its folder in syncFolder) for the pieces to
// meet.

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

// One operation that changes what is on the disk.
struct FileOperation {
  enum class Kind { Create, Write, SetLength, Sync, Remove, SyncFolder };
  Kind kind;
  std::string path;
  int file = -1;         // which file the path named then (Create, Write, SetLength, Sync)
  // Write: where; SetLength: the new length; Sync: how many operations the log held
  // when the sync began (those of them on its file it makes durable)
  int64_t position = 0;
  std::string bytes;     // Write: what
};

// Each path of interest and its content; no content: the path names no file.
using CrashFiles = std::map<std::string, std::optional<std::string>>;

// Records every operation through its file table (files(), to hand to what a test
// builds) that changes the disk, in order, and passes each call on to the table it was
// given (normally the system's). One at a time: its calls share the process's state.
class CrashRecorder {
 public:
  static constexpr int kNeverStop = -1;

  // With `stopAt` >= 0, the operation of that index (0-based: the log then holds
  // exactly `stopAt` operations) and every later file call fail with `error`, as they
  // would for a process that died there, so the code under test returns.
  explicit CrashRecorder(int stopAt = kNeverStop, int error = EIO,
                         const platform::FileOps& under = platform::systemFileOps());
  ~CrashRecorder();

  // The recording table. Once the recorder is gone, its calls still go on to the table
  // it was given, for files still open through it.
  static const platform::FileOps& files();
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  const std::vector<FileOperation>& operations() const;
  // Each path the run touched, as it was when first touched.
  const CrashFiles& initialFiles() const;
  // True once the stop was reached.
  bool stopped() const;
};

// One state a power loss could leave, and how it came about ("journal: created, last
// write torn; target: 2 unsynced changes dropped").
struct CrashState {
  std::string description;
  CrashFiles files;
};

// Every distinct state that a power loss after the first `count` operations of `log`
// could leave, given the files as they were before the first one. Each path of
// `initial` and of the log has an entry in every state.
std::vector<CrashState> crashStates(const CrashFiles& initial, const std::vector<FileOperation>& log, size_t count);

// Puts `files` on the disk: each file written with its content, created or truncated as
// needed, and each path without content removed.
void writeCrashFiles(const CrashFiles& files);

// "write 12 bytes at 4096 to dir/target.bin", for messages.
std::string describe(const FileOperation& operation);
