#pragma once

// What the applier has to tell, as values. Code that finds something wrong hands it on
// as a Failure: what failed, on which of the run's files, and the system's reason; only
// where the run decides what to say does it reach ApplyReport, which hands it to the
// lines it was given (ApplyLines): the program's own, in the shell
// (shell/console_lines.h), alone know the words.

#include <cstdint>
#include <string>

#include "engine/command_reader.h"
#include "engine/patch_container.h"
#include "engine/patch_labels.h"
#include "engine/target_operations.h"
#include "platform/file.h"

// The files a run works on, and so the ones a line can name.
enum class FileRole : uint8_t { Target, Patch, Journal };

enum class Problem : uint8_t {
  None,
  // A call on a file failed; the system's reason follows, when there is one.
  OpenFailed,
  ReadFailed,
  WriteFailed,
  LockFailed,
  DeleteFailed,
  InUse,        // another process holds the target
  NotARegularFile,  // the target is a folder, a device, a FIFO or a socket
  OutOfMemory,  // the run could not have the memory it needs
  // The patch.
  NotAPatch,
  UnsupportedVersion,  // the version code in Failure::value
  DamagedPatch,
  UnknownCommand,  // the opcode in Failure::value
  // The target.
  NeitherState,       // a 2.0 patch's target is neither the original nor patched; the
                      // original's length in Failure::value
  NotPatchedState,    // the result misses what the patch says it must be
  NotRestoredYet,     // the undoing failed, for the reason in Failure::error; the journal
                      // is kept for the next run
  RestoredUnchecked,  // undone, but it could not be read back to tell
  ChangedDuringRun,   // undone, yet not the original: something else wrote to it
  NoDiskSpace,        // Failure::value bytes needed, Failure::free bytes free
  // A journal left beside the target.
  JournalDamaged,
  JournalDamagedFileChanged,  // damaged, and the target is not the original it recorded
  JournalForeign,     // of another version of this program
  JournalMismatch,    // of another file or patch
  JournalOutgrown,    // the target changed after the run it is of
  JournalUnusable,
};

struct Failure {
  Problem what = Problem::None;
  FileRole file = FileRole::Target;
  int error = 0;  // the system's reason, 0 when there is none to tell
  int64_t value = 0;
  int64_t free = 0;
};

// The failure of a call on the target, as TargetOperations and its kind report it; Ok
// is none. `error`: the system's reason, taken where the call failed.
Failure targetFailure(IoStatus status, int error);
// The failure of reading the command stream at opcode `op`, `error` as above.
Failure streamFailure(CommandReader::Status status, uint8_t op, int error);
// Why no patch was found.
Failure containerFailure(const PatchLocation& at);

// For code that hands a failure on to where it is told: records it, returns false.
inline bool passOn(Failure& out, const Failure& failure) {
  out = failure;
  return false;
}

// Lines that say how a run went rather than what failed.
enum class Note : uint8_t { AlreadyPatched, Restored, FinishingInterrupted };

// What lines name: the paths of a run's files, and the shipper's labels of its patch
// (empty until the patch is read, and for a patch without them).
struct RunNames {
  const std::wstring& target;
  const std::wstring& patch;
  const std::wstring& journal;
  const PatchLabels& labels;
};

// Where the lines go: a failure, with the path of the file it names, a note, and how
// far a run has come (work_meter.h): `done` of `total` bytes of work; null for none.
struct ApplyLines {
  void (*failure)(const Failure& failure, const std::wstring& named, const RunNames& names);
  void (*note)(Note note, const RunNames& names);
  void (*progress)(uint64_t done, uint64_t total) = nullptr;
};

class ApplyReport {
 public:
  // The names are the run's own, read when a line is told.
  ApplyReport(const ApplyLines& lines, const std::wstring& target, const std::wstring& patch,
              const std::wstring& journal, const PatchLabels& labels)
      : lines_(lines), names_{target, patch, journal, labels} {}

  // Tells `failure` (nothing for Problem::None). Returns false: the run fails.
  bool fail(const Failure& failure) const;
  void note(Note note) const;

 private:
  const std::wstring& pathOf(FileRole file) const;

  const ApplyLines& lines_;
  RunNames names_;
};
