#pragma once

// The questions an apply asks of its patch, answered by each version of the format in
// its own way: how its commands are read, what tells the target is already patched
// before any change and after the run, and what the original was. The applier chooses
// the form once, by the patch's version, and then runs one path for all of them.
//
// The plain version (1.0) knows the patched file only by its leading Check records, and
// the original not at all: the run takes the original's digest itself. The compressed
// version (2.0) states both files in its preamble and decodes its commands as they are
// read; 2.1 may store them as they are, read straight from the patch.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/apply_report.h"
#include "engine/command_reader.h"
#include "engine/file_state.h"
#include "engine/file_stream.h"
#include "engine/lzma_source.h"
#include "engine/patch_container.h"
#include "engine/patch_preamble.h"
#include "engine/patch_survey.h"
#include "engine/work_meter.h"
#include "platform/file.h"

// What the test of a target's state found.
enum class CheckOutcome {
  NoChecks,  // the patch has no test (a plain patch without leading Checks)
  AllMatch,  // the target is in the patched state
  Mismatch,  // it is not (before the change: a compressed patch's original)
  Failed,    // the test could not be made, or (before the change) the target is neither
};

// The files a form reads, all the applier's: they outlive the form.
struct FormFiles {
  const platform::FileOps& files;
  FileStream& patchSource;
  FileStream& target;
  // Where a compressed stream's decoded bytes may be kept for the run; the applier
  // closes it when the disk needs its room.
  FileStream& decodedCopy;
  PatchLocation& location;  // a compressed patch's preamble read adds to it
  WorkMeter& meter;
};

// True when `status`, of a call on `target`, is Ok; otherwise the target's failure, with
// the system's reason as the stream took it where the call failed.
[[nodiscard]] bool targetOk(IoStatus status, const FileStream& target, Failure& failure);

// Below, a function that takes a Failure records there what went wrong when it returns
// false (or Failed); the applier tells it.

class PlainForm {
 public:
  explicit PlainForm(const FormFiles& files);

  [[nodiscard]] bool open(Failure&) { return true; }
  CommandReader& reader() { return reader_; }
  int64_t expectedWork() const { return files_.location.streamEnd - files_.location.streamBegin; }
  // The leading Check records.
  [[nodiscard]] CheckOutcome testBefore(Failure& failure) { return checkPass(failure); }
  // Relative Writes count from where the check pass left the target.
  int64_t startPosition() const { return files_.target.tell(); }
  [[nodiscard]] bool keepDecoded(const std::wstring&, Failure&) { return true; }
  int64_t surveyedWork(const PatchNeeds& needed) const { return needed.work; }
  [[nodiscard]] bool streamIntact(Failure&) { return true; }
  void readKeptCopy() {}
  // Taken from the target as it is now, `length` bytes long: the patch states none.
  [[nodiscard]] bool originalState(int64_t length, FileState& state, Failure& failure);
  [[nodiscard]] CheckOutcome testAfter(Failure& failure) { return checkPass(failure); }
  // Only a stream that begins with Checks can tell its result.
  [[nodiscard]] bool hasTestAfter(bool& has, Failure& failure) { return leadingCheck(has, failure); }
  const FileState* patchedState() const { return nullptr; }
  // The digest of the original it takes, which the journal records.
  platform::DigestKind digestKind() const { return platform::DigestKind::Sha256; }

 private:
  enum class RegionOutcome { Match, Mismatch, Failed };

  [[nodiscard]] CheckOutcome checkPass(Failure& failure);
  // Reads the stream's first opcode: `found` tells whether it is a Check record.
  [[nodiscard]] bool leadingCheck(bool& found, Failure& failure);
  RegionOutcome checkRegion(const Command& check, Failure& failure);

  FormFiles files_;
  CommandReader reader_;
};

class CompressedForm {
 public:
  // `preamble` is the applier's, which its report reads the labels of.
  CompressedForm(const FormFiles& files, PatchPreamble& preamble);

  // Reads the preamble and sets up the decoder of the commands.
  [[nodiscard]] bool open(Failure& failure);
  CommandReader& reader() { return *reader_; }
  // The target read whole, the stream, and (a guess until the walk has counted them)
  // the bytes the steps place and the result read back, each about the patched length.
  int64_t expectedWork() const {
    return static_cast<int64_t>(preamble_.original.length + preamble_.commandsLength + 2 * preamble_.patched.length);
  }
  // AllMatch when the target is already patched, Mismatch when it is the original,
  // Failed (NeitherState) otherwise.
  [[nodiscard]] CheckOutcome testBefore(Failure& failure);
  int64_t startPosition() const { return 0; }
  // Before the walk that checks the stream: a stream longer than the ring has its
  // decoded bytes kept in a scratch file as they come, so that the run reads them there
  // instead of decoding them all again (most of a run's work). Stored commands (2.1)
  // need no copy: their digest is checked here instead.
  [[nodiscard]] bool keepDecoded(const std::wstring& targetPath, Failure& failure);
  int64_t surveyedWork(const PatchNeeds& needed) const {
    return needed.work - static_cast<int64_t>(preamble_.patched.length);
  }
  // After the walk: true when the decoded stream is the one the preamble states and the
  // compressed data ends right after it.
  [[nodiscard]] bool streamIntact(Failure& failure);
  // Reads the commands from the kept copy from here on, when it holds them all.
  void readKeptCopy();
  [[nodiscard]] bool originalState(int64_t, FileState& state, Failure&) {
    state = preamble_.original;
    return true;
  }
  [[nodiscard]] CheckOutcome testAfter(Failure& failure);
  [[nodiscard]] bool hasTestAfter(bool& has, Failure&) {
    has = true;
    return true;
  }
  const FileState* patchedState() const { return &preamble_.patched; }
  // The digest its preamble states the files and the commands by: SHA-256 in 2.0,
  // XXH3-128 in 2.1.
  platform::DigestKind digestKind() const { return files_.location.digestKind(); }

  // The target's state by the preamble.
  [[nodiscard]] bool examine(TargetState& state, Failure& failure);

 private:
  // True when the stored commands are the ones the preamble states.
  [[nodiscard]] bool storedIntact(Failure& failure);

  FormFiles files_;
  PatchPreamble& preamble_;
  std::optional<LzmaSource> decoded_;
  std::optional<CommandReader> reader_;
};

// The form of the patch at `location`, chosen once.
class PatchForm {
  // Each question goes to the form chosen.
  template <class Visit>
  decltype(auto) on(Visit&& visit) {
    if (CompressedForm* c = std::get_if<CompressedForm>(&forms_)) return visit(*c);
    return visit(*std::get_if<PlainForm>(&forms_));
  }

 public:
  PatchForm(const FormFiles& files, PatchPreamble& preamble);
  PatchForm(const PatchForm&) = delete;
  PatchForm& operator=(const PatchForm&) = delete;

  [[nodiscard]] bool open(Failure& failure) {
    return on([&](auto& f) { return f.open(failure); });
  }
  CommandReader& reader() {
    return on([](auto& f) -> CommandReader& { return f.reader(); });
  }
  int64_t expectedWork() {
    return on([](auto& f) { return f.expectedWork(); });
  }
  [[nodiscard]] CheckOutcome testBefore(Failure& failure) {
    return on([&](auto& f) { return f.testBefore(failure); });
  }
  int64_t startPosition() {
    return on([](auto& f) { return f.startPosition(); });
  }
  [[nodiscard]] bool keepDecoded(const std::wstring& targetPath, Failure& failure) {
    return on([&](auto& f) { return f.keepDecoded(targetPath, failure); });
  }
  int64_t surveyedWork(const PatchNeeds& needed) {
    return on([&](auto& f) { return f.surveyedWork(needed); });
  }
  [[nodiscard]] bool streamIntact(Failure& failure) {
    return on([&](auto& f) { return f.streamIntact(failure); });
  }
  void readKeptCopy() {
    on([](auto& f) { f.readKeptCopy(); });
  }
  // What an undoing is checked against; the target is `length` bytes long.
  [[nodiscard]] bool originalState(int64_t length, FileState& state, Failure& failure) {
    return on([&](auto& f) { return f.originalState(length, state, failure); });
  }
  [[nodiscard]] CheckOutcome testAfter(Failure& failure) {
    return on([&](auto& f) { return f.testAfter(failure); });
  }
  [[nodiscard]] bool hasTestAfter(bool& has, Failure& failure) {
    return on([&](auto& f) { return f.hasTestAfter(has, failure); });
  }
  // The patched state the patch states; null for a plain patch, which states none.
  const FileState* patchedState() {
    return on([](auto& f) { return f.patchedState(); });
  }
  // How the original's and the patched file's digests are taken, for the journal's
  // record of the original and the checks after an undoing.
  platform::DigestKind digestKind() {
    return on([](auto& f) { return f.digestKind(); });
  }
  // The compressed form, when it is one: it alone can tell a target at either end of
  // the update without a journal.
  CompressedForm* compressed() { return std::get_if<CompressedForm>(&forms_); }

 private:
  // Empty only while it is being made.
  std::variant<std::monostate, PlainForm, CompressedForm> forms_;
};
