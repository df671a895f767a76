#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/command_reader.h"
#include "engine/file_stream.h"
#include "engine/journaled_run.h"
#include "engine/lzma_source.h"
#include "engine/patch_format.h"
#include "engine/patch_preamble.h"
#include "engine/target_operations.h"
#include "platform/file.h"

// Every Write's literal passes through one static buffer of this size, the largest
// literal the format can express; so only one apply may run at a time in a process.
constexpr size_t kLiteralBufferSize = kMaxLiteralSize;

// Opens `path` as a stream: mode "rb" reads an existing file, "rb+" reads and writes
// one. On failure prints the open error line, and the system's reason, when `report`
// is set.
bool openFile(const std::wstring& path, const std::wstring& mode, bool report, FileStream& stream);

// Applies the patch carried at the end of the patch source to the target, in place.
// Every failure is reported by "ERROR: " lines on standard output where it is found.
//
// The target ends up patched or as it was: the change runs under an undo journal beside
// the target (see JournaledRun), which a later run finds and finishes if this one is
// interrupted. One run at a time holds the target.
class PatchApplier {
 public:
  PatchApplier();

  void setTargetPath(const std::wstring& path) { targetPath = path; }
  void setPatchSourcePath(const std::wstring& path) { patchSourcePath = path; }

  // True when the target has been brought to the patched state, or was there already.
  // Otherwise the target is as it was before (or, when even undoing failed, the journal
  // is kept so that the next run can finish the undoing).
  bool apply();

  void computeVersionCode();

 private:
  enum class CheckOutcome { NoChecks, AllMatch, Mismatch, Failed };
  enum class RegionOutcome { Match, Mismatch, Failed };
  enum class Recovery { None, Finished, Restored, Failed };

  // What the patch will need: found by walking it once before anything changes.
  struct Survey {
    int64_t journalBytes = 0;  // most the journal can grow to
    int64_t growth = 0;        // most the target grows by
    int64_t longest = 0;       // the most the target is ever long
    int64_t largestSelfStash = 0;  // the longest step that stashes its own range
    int64_t largestPairStash = 0;  // the most two steps of one move stash together
    int64_t destroyed = 0;     // bytes of the target that only the journal keeps
    int64_t steps = 0;
  };

  bool run();
  bool lockTarget();
  bool locatePatch(int64_t& streamBegin, int64_t& streamEnd);
  bool patchDigest(uint8_t (&digest)[kDigestSize]);
  bool journalHeader(JournalHeader& header, int64_t stashSize);
  Recovery recoverJournal(CommandReader& reader, PatchSteps& steps, TargetOperations& operations);
  CheckOutcome checkPass(CommandReader& reader);
  // Reads the stream's first opcode: `found` tells whether it is a Check record, the
  // start of a plain patch's already-patched test.
  bool leadingCheck(CommandReader& reader, bool& found);
  // The already-patched test after a change: the leading Check records of a plain
  // patch, the patched state a compressed patch states.
  CheckOutcome patchedTest(CommandReader& reader);
  // Whether patchedTest can tell anything: a plain patch without leading Check records
  // cannot. False, with the line printed, when the patch cannot be read.
  bool hasPatchedTest(CommandReader& reader, bool& has);

  // The compressed version (compressed_apply.cpp). Reads the preamble and sets up the
  // decoder of the commands.
  bool openCompressed(int64_t streamBegin, int64_t streamEnd, std::optional<LzmaSource>& decoded);
  // Before any change: AllMatch when the target is already in the patched state,
  // Mismatch when it is the original, and Failed, with the line printed, otherwise.
  CheckOutcome originalTest();
  // After a walk through every command: true when the decoded stream is the one the
  // preamble states and the compressed data ends right after it.
  bool decodedIntact(LzmaSource& decoded);
  RegionOutcome checkRegion(const Command& check);
  bool survey(PatchSteps& steps, const StepPoint& start, int64_t length, Survey& result);
  bool enoughSpace(const Survey& needed);
  // Runs the patch under the journal from `start`, or continues an interrupted run.
  bool finish(JournaledRun& run, JournaledRun::Outcome outcome, CommandReader& reader, bool verify);
  bool closeFiles(bool result);
  // After an undoing: true when the target is checked to be the original again, whole.
  // Otherwise the line says what is known, and the journal is kept.
  bool confirmRestored();
  // A journal found beside a target that is the original (or, by a compressed patch's
  // digest, patched) is left from a run that has nothing more to do, whatever it says:
  // `stale` is set, and it is deleted.
  bool staleJournal(bool& stale);

  // `error`: the system's reason for a failed read, the last one unless given.
  bool reportStream(CommandReader::Status status, uint8_t op, int error = platform::lastFileError());
  bool reportTargetStatus(IoStatus status);
  bool reportFileFailure(const wchar_t* what, const std::wstring& path, int error);
  void reportRunFailure(const JournaledRun& run);

  std::wstring targetPath;
  std::wstring patchSourcePath;
  FileStream targetFile;
  FileStream patchSourceFile;
  FileStream decodedCopy;  // a compressed stream's decoded bytes, once decoded whole
  Journal journal;
  PatchHeader header;
  uint32_t versionCode;
  bool compressed = false;
  PatchPreamble preamble;
  int64_t patchStart = 0;  // where the header is in the patch source
  FileState originalState;  // the target before the run that the journal is of
};
