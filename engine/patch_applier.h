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
#include "engine/patch_forms.h"
#include "engine/patch_format.h"
#include "engine/patch_preamble.h"
#include "engine/patch_survey.h"
#include "engine/target_operations.h"
#include "platform/file.h"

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
  [[nodiscard]] bool apply();

 private:
  enum class Recovery { None, Finished, Restored, Failed };

  // Below, a function that takes a Failure records there what went wrong when it
  // returns false (or Failed); the caller tells it.
  [[nodiscard]] bool run();
  [[nodiscard]] bool lockTarget();
  [[nodiscard]] bool patchDigest(uint8_t (&digest)[kDigestSize], Failure& failure);
  [[nodiscard]] bool journalHeader(JournalHeader& header, int64_t stashSize, Failure& failure);
  [[nodiscard]] Recovery recoverJournal(PatchForm& form, PatchSteps& steps, TargetOperations& operations);
  // Whether what the run needs (spaceNeeded) fits on the volume of the target, `length`
  // bytes long.
  [[nodiscard]] bool enoughSpace(const PatchNeeds& needed, int64_t length, Failure& failure);
  // Runs the patch under the journal from `start`, or continues an interrupted run.
  [[nodiscard]] bool finish(JournaledRun& run, JournaledRun::Outcome outcome, PatchForm& form, bool verify);
  [[nodiscard]] bool closeFiles(bool result);
  // After an undoing: true when the target is checked to be the original again, whole.
  // Otherwise the line says what is known, and the journal is kept.
  [[nodiscard]] bool confirmRestored(PatchForm& form);
  // The target's state by the original a journal found beside it recorded (and, by a
  // compressed patch's digest, the patched state); false, with the line told and the
  // journal closed, when it cannot be read.
  [[nodiscard]] bool examineFor(PatchForm& form, TargetState& state);
  // Deletes the journal; false, with the line printed, when that fails.
  [[nodiscard]] bool removeJournal();
  // A journal whose header cannot be read (`incomplete`: a file no longer than one):
  // removed only when the target is shown to need nothing of it, kept otherwise.
  [[nodiscard]] Recovery unreadableJournal(PatchForm& form, bool incomplete);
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
  PatchPreamble preamble;
  // Every Write's literal (every Add's differences) passes through it: the largest the
  // format can express. The applier's own, so that appliers in one process run apart.
  uint8_t literal[kMaxLiteralSize];
  FileState originalState;  // the target before the run that the journal is of
};
