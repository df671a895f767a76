#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/apply_report.h"
#include "engine/work_meter.h"
#include "engine/command_reader.h"
#include "engine/file_state.h"
#include "engine/file_stream.h"
#include "engine/journaled_run.h"
#include "engine/lzma_source.h"
#include "engine/patch_container.h"
#include "engine/patch_format.h"
#include "engine/patch_preamble.h"
#include "engine/patch_survey.h"
#include "engine/target_operations.h"
#include "platform/file.h"

// Every Write's literal passes through one static buffer of this size, the largest
// literal the format can express; so only one apply may run at a time in a process.
constexpr size_t kLiteralBufferSize = kMaxLiteralSize;

// Applies the patch carried at the end of the patch source to the target, in place.
// Whatever fails is told by "ERROR: " lines on standard output (see ApplyReport); so
// are an already patched target and the finishing of an interrupted run.
//
// The target ends up patched or as it was: the change runs under an undo journal beside
// the target (see JournaledRun), which a later run finds and finishes if this one is
// interrupted. One run at a time holds the target.
class PatchApplier {
 public:
  // Every file call and large buffer goes through `files`, and every line goes to
  // `lines`; both must outlive it: the system's table and the console's lines in the
  // program, a test's own in the tests.
  PatchApplier(const platform::FileOps& fileTable, const ApplyLines& lines);
  // Its report reads the paths it holds: it stays where it was made.
  PatchApplier(const PatchApplier&) = delete;
  PatchApplier& operator=(const PatchApplier&) = delete;

  void setTargetPath(const std::wstring& path);
  void setPatchSourcePath(const std::wstring& path) { patchSourcePath = path; }
  // The shipper's labels of the patch, once apply() has read it; empty otherwise.
  const PatchLabels& labels() const { return preamble.labels; }

  // True when the target has been brought to the patched state, or was there already.
  // Otherwise the target is as it was before (or, when even undoing failed, the journal
  // is kept so that the next run can finish the undoing).
  bool apply();

 private:
  enum class CheckOutcome { NoChecks, AllMatch, Mismatch, Failed };
  enum class RegionOutcome { Match, Mismatch, Failed };
  enum class Recovery { None, Finished, Restored, Failed };

  // Below, a function that takes a Failure records there what went wrong when it
  // returns false (or Failed); the caller tells it.
  bool run();
  bool lockTarget();
  bool patchDigest(uint8_t (&digest)[kDigestSize], Failure& failure);
  bool journalHeader(JournalHeader& header, int64_t stashSize, Failure& failure);
  Recovery recoverJournal(CommandReader& reader, PatchSteps& steps, TargetOperations& operations);
  CheckOutcome checkPass(CommandReader& reader, Failure& failure);
  // Reads the stream's first opcode: `found` tells whether it is a Check record, the
  // start of a plain patch's already-patched test.
  bool leadingCheck(CommandReader& reader, bool& found, Failure& failure);
  // The already-patched test after a change: the leading Check records of a plain
  // patch, the patched state a compressed patch states.
  CheckOutcome patchedTest(CommandReader& reader, Failure& failure);
  // Whether patchedTest can tell anything: a plain patch without leading Check records
  // cannot.
  bool hasPatchedTest(CommandReader& reader, bool& has, Failure& failure);

  // The compressed version. Reads the preamble and sets up the decoder of the commands.
  bool openCompressed(std::optional<LzmaSource>& decoded, Failure& failure);
  // Before any change: AllMatch when the target is already in the patched state,
  // Mismatch when it is the original, and Failed otherwise.
  CheckOutcome originalTest(Failure& failure);
  // After a walk through every command: true when the decoded stream is the one the
  // preamble states and the compressed data ends right after it.
  bool decodedIntact(LzmaSource& decoded, Failure& failure);
  // The state of the target, by a compressed patch's preamble.
  bool examine(TargetState& state, Failure& failure);
  RegionOutcome checkRegion(const Command& check, Failure& failure);
  // Whether what the run needs (spaceNeeded) fits on the volume of the target, `length`
  // bytes long.
  bool enoughSpace(const PatchNeeds& needed, int64_t length, Failure& failure);
  // Runs the patch under the journal from `start`, or continues an interrupted run.
  bool finish(JournaledRun& run, JournaledRun::Outcome outcome, CommandReader& reader, bool verify);
  bool closeFiles(bool result);
  // After an undoing: true when the target is checked to be the original again, whole.
  // Otherwise the line says what is known, and the journal is kept.
  bool confirmRestored();
  // The target's state by the original a journal found beside it recorded (and, by a
  // compressed patch's digest, the patched state); false, with the line told and the
  // journal closed, when it cannot be read.
  bool examineFor(TargetState& state);
  // Deletes the journal; false, with the line printed, when that fails.
  bool removeJournal();
  // A journal whose header cannot be read (`incomplete`: a file no longer than one):
  // removed only when the target is shown to need nothing of it, kept otherwise.
  Recovery unreadableJournal(bool incomplete);
  // Whether the journal, open and found Incomplete, is the start of the one this run
  // would make for the target as it is now: one cut off while it was made, before the
  // target could change. False, with the line told, when that cannot be read.
  [[nodiscard]] bool journalStartIsOurs(bool& ours);

  const platform::FileOps& files;
  std::wstring targetPath;
  std::wstring patchSourcePath;
  std::wstring journalPath;
  ApplyReport report;
  WorkMeter meter;  // how far the run has come, told to the lines
  FileStream targetFile;
  FileStream patchSourceFile;
  FileStream decodedCopy;  // a compressed stream's decoded bytes, once decoded whole
  Journal journal;
  PatchLocation location;
  bool compressed = false;
  PatchPreamble preamble;
  FileState originalState;  // the target before the run that the journal is of
};
