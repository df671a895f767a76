// The program as shipped, for the benchmarks: the same engine and shell, handed a file
// table of the benchmark's own instead of the system's.
//
//   SELFPATCH_BENCH_SYNC=off     every sync is skipped: nothing is made durable, so a run
//                                shows the journal's own work without the device's.
//                                Never safe; a figure to compare, no more.
//   SELFPATCH_BENCH_JOURNAL=off  the patch's steps run in place with no journal, then the
//                                target is synced: what the journal costs is the
//                                difference. Compressed patches, and plain ones without
//                                Check records.
//
// On standard error: what the patch destroys, and of a journaled run the journal's
// largest size, the bytes written to its stash area (besides the target's own, what
// the device takes for each byte a move carries over its own source) and the syncs asked
// of the journal and of the target (a durable copy out of place asks one).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/command_reader.h"
#include "engine/journal.h"
#include "engine/lzma_source.h"
#include "engine/patch_container.h"
#include "engine/patch_steps.h"
#include "engine/patch_survey.h"
#include "engine/target_operations.h"
#include "platform/file.h"
#include "platform/process.h"
#include "shell/patcher.h"

namespace {

bool switchedOff(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "off") == 0;
}

// What the counting table saw of the journal: the only file an apply creates.
struct JournalWrites {
  platform::FileHandle journal = platform::kNoFile;
  int64_t stashEnd = 0;  // where the stash area ends in the journal's file
  int64_t peak = 0;
  int64_t stash = 0;
  // Syncs asked for, whole or started: the journal's (one per Begin) and every other
  // file's (the target's, one per batch that does not join), each a wait on the device
  // that a durable copy out of place pays once.
  int64_t journalSyncs = 0;
  int64_t otherSyncs = 0;
};
JournalWrites seen;
// The table's own syncs, which the counting ones pass on to.
platform::FileOps inner;

void countSync(platform::FileHandle file) { ++(file == seen.journal ? seen.journalSyncs : seen.otherSyncs); }

platform::FileHandle openCounted(const std::wstring& path, platform::FileAccess access) {
  platform::FileHandle file = platform::systemFileOps().open(path, access);
  if (access == platform::FileAccess::CreateNew) seen.journal = file;
  return file;
}

bool writeCounted(platform::FileHandle file, const void* data, size_t size, int64_t at) {
  if (file == seen.journal) {
    int64_t end = at + static_cast<int64_t>(size);
    seen.peak = std::max(seen.peak, end);
    seen.stash += std::max<int64_t>(0, std::min(end, seen.stashEnd) - std::max(at, kJournalHeaderSize));
  }
  return platform::systemFileOps().writeAt(file, data, size, at);
}

platform::FileOps benchFiles(bool syncing) {
  platform::FileOps files = platform::systemFileOps();
  files.open = openCounted;
  files.writeAt = writeCounted;
  if (!syncing) {
    files.sync = [](platform::FileHandle) { return true; };
    files.startWriteback = [](platform::FileHandle) {};
    files.startSync = [](platform::FileHandle) {};
    files.finishSync = [](platform::FileHandle) { return true; };
    files.syncRunning = [](platform::FileHandle) { return false; };
    files.syncFolder = [](const std::wstring&) { return true; };
  }
  inner = files;
  files.sync = [](platform::FileHandle file) {
    countSync(file);
    return inner.sync(file);
  };
  files.startSync = [](platform::FileHandle file) {
    countSync(file);
    inner.startSync(file);
  };
  return files;
}

uint8_t literal[kMaxLiteralSize];

// The patch at the end of the program, open for walking its steps.
class BenchPatch {
 public:
  explicit BenchPatch(const platform::FileOps& files) : source_(files) {}

  bool open(const std::wstring& path) {
    if (!source_.open(path, platform::FileAccess::Read)) return false;
    PatchLocation at = locatePatch(source_);
    if (at.fault != ContainerFault::None) return false;
    if (at.compressed()) {
      PatchPreamble preamble;
      if (!readPreamble(source_, at, preamble)) return false;
      if (preamble.stored) {
        reader_.emplace(CommandReader::uncompressed(source_, at.commandsBegin(), at.streamEnd));
        steps_.emplace(*reader_, literal);
        return true;
      }
      decoded_.emplace(source_, at.commandsBegin(), at.streamEnd, preamble.commandsLength);
      if (decoded_->open(preamble.lzmaProperties) != LzmaSource::Status::Ok) return false;
      reader_.emplace(*decoded_);
    } else {
      reader_.emplace(source_, at.streamBegin, at.streamEnd);
      uint8_t op = End;
      if (reader_->readOpcode(op) != CommandReader::Status::Ok || op == Check) return false;
    }
    steps_.emplace(*reader_, literal);
    return true;
  }
  PatchSteps& steps() { return *steps_; }
  StepPoint start() const { return PatchSteps::first(reader_->begin(), 0); }

 private:
  FileStream source_;
  std::optional<LzmaSource> decoded_;
  std::optional<CommandReader> reader_;
  std::optional<PatchSteps> steps_;
};

bool applyWithoutJournal(BenchPatch& patch, FileStream& target) {
  TargetOperations operations(target);
  if (!operations.prepare() || !patch.steps().start(patch.start())) return false;
  for (;;) {
    Step step;
    PatchSteps::Status status = patch.steps().next(step);
    if (status == PatchSteps::Status::End) return target.sync();
    if (status == PatchSteps::Status::Failed || applyStep(operations, step) != IoStatus::Ok) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::useEnvironmentLocale();
  std::vector<std::wstring> arguments;
  if (!platform::commandLineArguments(argc, argv, arguments) || arguments.size() != 2) {
    std::fprintf(stderr, "usage: selfpatch-bench FILE (the program with its patch appended)\n");
    return 2;
  }
  const platform::FileOps files = benchFiles(!switchedOff("SELFPATCH_BENCH_SYNC"));
  std::wstring self(kPathCapacity, L'\0');
  self.resize(platform::executablePath(self.data(), kPathCapacity));

  // What the patch destroys, and so how large its journal's stash area is.
  BenchPatch survey(files);
  FileStream target(files);
  PatchNeeds needed;
  Failure failure;
  if (!survey.open(self) || !target.open(arguments[1], platform::FileAccess::ReadWrite) ||
      !surveyPatch(survey.steps(), survey.start(), target.length(), needed, failure)) {
    std::fprintf(stderr, "selfpatch-bench: cannot walk the patch over the file\n");
    return 1;
  }
  std::fprintf(stderr, "destroyed bytes: %lld\n", static_cast<long long>(needed.destroyed));

  if (switchedOff("SELFPATCH_BENCH_JOURNAL")) {
    BenchPatch patch(files);
    bool applied = patch.open(self) && applyWithoutJournal(patch, target) && target.close();
    if (!applied) std::fprintf(stderr, "selfpatch-bench: the apply without the journal failed\n");
    return applied ? 0 : 1;
  }
  (void)target.close();  // only read so far: the applier opens it again
  seen.stashEnd = kJournalHeaderSize + needed.stashSize;
  const wchar_t* pointers[] = {arguments[0].c_str(), arguments[1].c_str()};
  int code = runPatcher(2, pointers, files);
  std::fprintf(stderr, "journal peak bytes: %lld\n", static_cast<long long>(seen.peak));
  std::fprintf(stderr, "stash bytes written: %lld\n", static_cast<long long>(seen.stash));
  std::fprintf(stderr, "journal syncs: %lld\n", static_cast<long long>(seen.journalSyncs));
  std::fprintf(stderr, "target syncs: %lld\n", static_cast<long long>(seen.otherSyncs));
  return code;
}
