#include "engine/patch_applier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "common/little_endian.h"
#include "common/text.h"
#include "engine/file_state.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/sha256.h"

namespace {

uint8_t literalBuffer[kLiteralBufferSize];

void printLine(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  platform::writeConsole(formatWide(format, args));
}

void printReason(int error) {
  if (error != 0) printLine(L"ERROR: %ls\n\n", {platform::describeFileError(error)});
}

std::wstring decimal(int64_t value) { return toWide(formatString("%lld", static_cast<long long>(value))); }

// Sizes a patch asks for can reach 2^63; what is needed is then simply "too much".
int64_t saturatedAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

int64_t saturatedMultiply(int64_t a, int64_t b) {
  return b != 0 && a > std::numeric_limits<int64_t>::max() / b ? std::numeric_limits<int64_t>::max() : a * b;
}

}  // namespace

bool openFile(const std::wstring& path, const std::wstring& mode, bool report, FileStream& stream) {
  auto access = mode.find(L'+') != std::wstring::npos ? platform::FileAccess::ReadWrite : platform::FileAccess::Read;
  if (stream.open(path, access)) return true;
  if (report) {
    int error = platform::lastFileError();
    printLine(L"ERROR: open file %ls failed\n\n", {path});
    printReason(error);
  }
  return false;
}

PatchApplier::PatchApplier() : header{}, versionCode(0) {}

void PatchApplier::computeVersionCode() { versionCode = versionCodeOf(header.bytes[4], header.bytes[5], header.bytes[6]); }

bool PatchApplier::reportFileFailure(const wchar_t* what, const std::wstring& path, int error) {
  printLine(what, {path});
  printReason(error);
  return false;
}

bool PatchApplier::reportTargetStatus(IoStatus status) {
  switch (status) {
    case IoStatus::Ok:
      return true;
    case IoStatus::ReadFailed:
      return reportFileFailure(L"ERROR: read file %ls failed\n\n", targetPath, platform::lastFileError());
    case IoStatus::WriteFailed:
      return reportFileFailure(L"ERROR: write file %ls failed\n\n", targetPath, platform::lastFileError());
    case IoStatus::OutOfMemory:
      printLine(L"ERROR: not enough memory to patch %ls\n\n", {targetPath});
      return false;
  }
  return false;
}

bool PatchApplier::reportStream(CommandReader::Status status, uint8_t op, int error) {
  switch (status) {
    case CommandReader::Status::Ok:
      return true;
    case CommandReader::Status::Truncated:
      printLine(L"ERROR: damaged patch file %ls\n\n", {patchSourcePath});
      return false;
    case CommandReader::Status::ReadFailed:
      return reportFileFailure(L"ERROR: read file %ls failed\n\n", patchSourcePath, error);
    case CommandReader::Status::UnknownOpcode:
      printLine(L"ERROR: unknown patch command %ls\n\n", {toWide(formatString("%02hhX", op))});
      return false;
  }
  return false;
}

void PatchApplier::reportRunFailure(const JournaledRun& run) {
  switch (run.failedSource()) {
    case JournaledRun::Source::Target:
    case JournaledRun::Source::Journal: {
      if (run.ioStatus() == IoStatus::OutOfMemory) {
        printLine(L"ERROR: not enough memory to patch %ls\n\n", {targetPath});
        break;
      }
      const std::wstring& path = run.failedSource() == JournaledRun::Source::Target ? targetPath : journal.path();
      reportFileFailure(run.ioStatus() == IoStatus::ReadFailed ? L"ERROR: read file %ls failed\n\n"
                                                               : L"ERROR: write file %ls failed\n\n",
                        path, run.errorCode());
      break;
    }
    case JournaledRun::Source::Patch:
      // The reason as it was then: an undoing may have failed calls of its own since.
      reportStream(run.patchStatus(), run.failedOp(), run.errorCode());
      break;
    case JournaledRun::Source::None:
    case JournaledRun::Source::Changed:  // told where it is found: recovery
      break;
  }
}

bool PatchApplier::apply() {
  if (!openFile(targetPath, L"rb+", true, targetFile)) return false;
  if (!lockTarget()) return closeFiles(false);
  if (!openFile(patchSourcePath, L"rb", true, patchSourceFile)) return closeFiles(false);
  return closeFiles(run());
}

bool PatchApplier::lockTarget() {
  if (platform::fileOps().lock(targetFile.handle())) return true;
  int error = platform::lastFileError();
  if (platform::isLockedError(error)) {
    printLine(L"ERROR: %ls is in use by another process\n\n", {targetPath});
    return false;
  }
  return reportFileFailure(L"ERROR: lock file %ls failed\n\n", targetPath, error);
}

bool PatchApplier::run() {
  int64_t streamBegin = 0;
  int64_t streamEnd = 0;
  if (!locatePatch(streamBegin, streamEnd)) return false;
  std::optional<LzmaSource> decoded;
  if (compressed && !openCompressed(streamBegin, streamEnd, decoded)) return false;
  CommandReader reader = compressed ? CommandReader(*decoded) : CommandReader(patchSourceFile, streamBegin, streamEnd);
  PatchSteps steps(reader, literalBuffer);
  TargetOperations operations(targetFile);

  // A journal left by an interrupted run is dealt with before anything else.
  switch (recoverJournal(reader, steps, operations)) {
    case Recovery::None:
    case Recovery::Restored:
      break;
    case Recovery::Finished:
      return true;
    case Recovery::Failed:
      return false;
  }

  // The check pass only reads the target, so it runs before the stream is validated.
  CheckOutcome checks = compressed ? originalTest() : checkPass(reader);
  if (checks == CheckOutcome::Failed) return false;
  if (checks == CheckOutcome::AllMatch) {
    printLine(L"ERROR: %ls was already patched\n\n", {targetPath});
    return true;
  }
  // Relative Writes count from where the check pass left the target; in a compressed
  // patch, from the start.
  StepPoint start = PatchSteps::first(reader.begin(), compressed ? 0 : targetFile.tell());
  int64_t length = targetFile.length();
  if (length < 0) return reportTargetStatus(IoStatus::ReadFailed);

  // Nothing may touch the target before the whole stream is known to be well formed and
  // what it needs is known to be there. A compressed stream is decoded for that once:
  // the decoder's ring keeps a short stream whole, and a longer one's bytes are kept in
  // a scratch file (see FileOps::createScratch) as they come, so that the run reads them
  // there instead of decoding them all again (most of a run's work). Without the file
  // the run decodes them again.
  if (compressed && preamble.commandsLength > LzmaSource::kRingSize && decodedCopy.openScratch(targetPath) &&
      decoded->copyTo(decodedCopy) != LzmaSource::Status::Ok) {
    return reportStream(CommandReader::Status::Truncated, 0);
  }
  Survey needed;
  if (!survey(steps, start, length, needed)) return false;
  if (compressed && !decodedIntact(*decoded)) return false;
  bool verify = checks == CheckOutcome::Mismatch;
  if (needed.steps == 0) {
    if (!verify || patchedTest(reader) == CheckOutcome::AllMatch) return true;
    printLine(L"ERROR: %ls does not match the patched state\n\n", {targetPath});
    return false;
  }
  if (!enoughSpace(needed)) return false;
  if (compressed && decodedCopy.isOpen() && decoded->copied() == preamble.commandsLength && decodedCopy.flush()) {
    reader = CommandReader::decodedCopy(decodedCopy, static_cast<int64_t>(preamble.commandsLength));
    decoded.reset();  // its memory goes back before the run takes its own
  }

  const int64_t stashSize = JournaledRun::stashSizeFor(needed.longest, needed.largestSelfStash, needed.largestPairStash);
  JournaledRun run(operations, journal, steps, length, stashSize);
  if (!run.prepare()) return reportTargetStatus(IoStatus::OutOfMemory);
#ifdef SELFPATCH_BENCH
  // Benchmark builds only, never the shipped program: what the journal costs, and how
  // large it grows next to what the patch destroys.
  std::fprintf(stderr, "destroyed bytes: %lld\n", static_cast<long long>(needed.destroyed));
  // With SELFPATCH_BENCH_SYNC=off nothing is made durable: the run then shows what its
  // own work costs, without the device's. Never safe; a figure to compare, no more.
  const char* syncing = std::getenv("SELFPATCH_BENCH_SYNC");
  if (syncing != nullptr && std::strcmp(syncing, "off") == 0) {
    platform::FileOps& ops = platform::fileOps();
    ops.sync = [](platform::FileHandle) { return true; };
    ops.startWriteback = [](platform::FileHandle) {};
    ops.startSync = [](platform::FileHandle) {};
    ops.finishSync = [](platform::FileHandle) { return true; };
    ops.syncRunning = [](platform::FileHandle) { return false; };
    ops.syncFolder = [](const std::wstring&) { return true; };
  }
  const char* journaling = std::getenv("SELFPATCH_BENCH_JOURNAL");
  if (journaling != nullptr && std::strcmp(journaling, "off") == 0) {
    JournaledRun::Outcome outcome = run.runWithoutJournal(start);
    bool matches = outcome == JournaledRun::Outcome::Done && (!verify || patchedTest(reader) == CheckOutcome::AllMatch);
    if (matches && run.settle() == JournaledRun::Outcome::Done) return true;
    reportRunFailure(run);
    return false;
  }
#endif
  JournalHeader journalHead;
  if (!journalHeader(journalHead, stashSize)) return false;
  journalHead.originalLength = length;
  // A plain patch knows nothing of the original: its digest is taken now, so that an
  // undoing can be checked against it.
  if (compressed) {
    originalState = preamble.original;
  } else if (!reportTargetStatus(readFileState(targetFile, originalState))) {
    return false;
  }
  std::memcpy(journalHead.originalDigest, originalState.digest, kDigestSize);
  if (!journal.create(journalPathFor(targetPath), journalHead, targetFile.handle())) {
    int error = platform::lastFileError();
    return reportFileFailure(L"ERROR: open file %ls failed\n\n", journalPathFor(targetPath), error);
  }
  return finish(run, run.runForward(start, length, 0), reader, verify);
}

bool PatchApplier::finish(JournaledRun& run, JournaledRun::Outcome outcome, CommandReader& reader, bool verify) {
  if (outcome == JournaledRun::Outcome::Done && verify) {
    // The records describe the patched state: hold the result to them, and undo it all
    // when it misses: the file was not the one the patch was made for.
    CheckOutcome verified = patchedTest(reader);
    if (verified == CheckOutcome::Failed) {
      outcome = run.rollBackAll();
    } else if (verified != CheckOutcome::AllMatch) {
      printLine(L"ERROR: %ls does not match the patched state\n\n", {targetPath});
      outcome = run.rollBackAll();
      if (outcome == JournaledRun::Outcome::RolledBack) {
        if (!confirmRestored()) return false;
        printLine(L"ERROR: %ls was restored to its original content\n\n", {targetPath});
        if (!journal.remove()) reportFileFailure(L"ERROR: delete file %ls failed\n\n", journal.path(), platform::lastFileError());
        return false;
      }
    }
  }
  // The last batch went on its way to the disk while the result was checked; the commit
  // waits for it.
  if (outcome == JournaledRun::Outcome::Done) outcome = run.settle();
  switch (outcome) {
    case JournaledRun::Outcome::Done:
#ifdef SELFPATCH_BENCH
      std::fprintf(stderr, "journal peak bytes: %lld\n", static_cast<long long>(journal.end()));
      std::fprintf(stderr, "stash bytes written: %lld\n", static_cast<long long>(journal.stashWritten()));
#endif
      // The target is durable: removing the journal commits the change.
      if (journal.remove()) return true;
      return reportFileFailure(L"ERROR: delete file %ls failed\n\n", journal.path(), platform::lastFileError());
    case JournaledRun::Outcome::Failed:
    case JournaledRun::Outcome::RolledBack:
      reportRunFailure(run);
      if (outcome == JournaledRun::Outcome::RolledBack) {
        if (!confirmRestored()) return false;
        printLine(L"ERROR: %ls was restored to its original content\n\n", {targetPath});
      }
      if (!journal.remove()) reportFileFailure(L"ERROR: delete file %ls failed\n\n", journal.path(), platform::lastFileError());
      return false;
    case JournaledRun::Outcome::RollbackFailed:
      reportRunFailure(run);
      journal.close();
      printLine(L"ERROR: %ls could not be restored yet: run this program again to finish restoring it\n\n",
                {targetPath});
      return false;
  }
  return false;
}

PatchApplier::Recovery PatchApplier::recoverJournal(CommandReader& reader, PatchSteps& steps,
                                                    TargetOperations& operations) {
  std::wstring path = journalPathFor(targetPath);
  JournalHeader found;
  switch (journal.open(path, found)) {
    case Journal::OpenStatus::Missing:
      return Recovery::None;
    case Journal::OpenStatus::Failed:
      reportFileFailure(L"ERROR: open file %ls failed\n\n", path, platform::lastFileError());
      journal.close();
      return Recovery::Failed;
    case Journal::OpenStatus::Incomplete:
      // Cut off before its header was whole, so before the target could change.
      if (journal.remove()) return Recovery::None;
      reportFileFailure(L"ERROR: delete file %ls failed\n\n", path, platform::lastFileError());
      return Recovery::Failed;
    case Journal::OpenStatus::Damaged:
      journal.close();
      printLine(L"ERROR: journal %ls is damaged; it and %ls were left as they are\n\n", {path, targetPath});
      return Recovery::Failed;
    case Journal::OpenStatus::Foreign:
      journal.close();
      printLine(L"ERROR: journal %ls was left by another version of this program; it and %ls were left as they "
                L"are: run that version again to finish its update\n\n",
                {path, targetPath});
      return Recovery::Failed;
    case Journal::OpenStatus::Ok:
      break;
  }
  JournalHeader expected;
  if (!journalHeader(expected, found.stashSize)) {
    journal.close();
    return Recovery::Failed;
  }
  int64_t length = targetFile.length();
  // A file brought back to the original by hand, or one that is patched, needs nothing
  // of this update's journal, whatever the journal says.
  originalState.length = static_cast<uint64_t>(found.originalLength);
  std::memcpy(originalState.digest, found.originalDigest, kDigestSize);
  bool stale = false;
  if (std::memcmp(found.patchDigest, expected.patchDigest, kDigestSize) == 0 && !staleJournal(stale)) {
    return Recovery::Failed;
  }
  if (stale) return Recovery::None;
  if (std::memcmp(found.patchDigest, expected.patchDigest, kDigestSize) != 0 ||
      found.targetIdentity[0] != expected.targetIdentity[0] || found.targetIdentity[1] != expected.targetIdentity[1] ||
      found.stashSize > JournaledRun::kStashSize || length < 0) {
    journal.close();
    printLine(L"ERROR: journal %ls belongs to another file or patch; it and %ls were left as they are\n\n",
              {path, targetPath});
    return Recovery::Failed;
  }
  JournaledRun run(operations, journal, steps, found.originalLength, found.stashSize);
  if (!run.prepare()) {
    journal.close();
    reportTargetStatus(IoStatus::OutOfMemory);
    return Recovery::Failed;
  }
  bool began = false;
  BatchPhase phase = BatchPhase::Forward;
  JournaledRun::Outcome outcome = run.recover(began, phase);
  if (outcome == JournaledRun::Outcome::Failed) {
    journal.close();
    if (run.failedSource() == JournaledRun::Source::Changed) {
      printLine(L"ERROR: %ls was changed after an update of it was interrupted, so the journal %ls no longer fits "
                L"it; both were left as they are. If the file is the one this update is for, delete the journal "
                L"and run the update again\n\n",
                {targetPath, path});
    } else if (run.failedSource() == JournaledRun::Source::None) {
      printLine(L"ERROR: journal %ls is damaged; it and %ls were left as they are\n\n", {path, targetPath});
    } else {
      reportRunFailure(run);
      printLine(L"ERROR: journal %ls could not be used; it and %ls were left as they are\n\n", {path, targetPath});
    }
    return Recovery::Failed;
  }
  if (!began) {
    if (journal.remove()) return Recovery::None;
    reportFileFailure(L"ERROR: delete file %ls failed\n\n", path, platform::lastFileError());
    return Recovery::Failed;
  }
  printLine(L"ERROR: %ls was left half patched by an interrupted run; finishing that run\n\n", {targetPath});
  if (phase == BatchPhase::Rollback && outcome == JournaledRun::Outcome::RolledBack) {
    // The interrupted run was undoing itself; now that it is undone, this run starts
    // afresh.
    if (!confirmRestored()) return Recovery::Failed;
    if (journal.remove()) return Recovery::Restored;
    reportFileFailure(L"ERROR: delete file %ls failed\n\n", path, platform::lastFileError());
    return Recovery::Failed;
  }
  bool verify = false;
  if (!hasPatchedTest(reader, verify)) {
    journal.close();
    return Recovery::Failed;
  }
  return finish(run, outcome, reader, verify) ? Recovery::Finished : Recovery::Failed;
}

bool PatchApplier::staleJournal(bool& stale) {
  stale = false;
  // Most files left by a crash have neither length: no need to read them whole.
  int64_t length = targetFile.length();
  auto is = [length](const FileState& state) { return state.length == static_cast<uint64_t>(length); };
  if (length >= 0 && !is(originalState) && !(compressed && is(preamble.patched))) return true;
  FileState now;
  if (!reportTargetStatus(readFileState(targetFile, now))) {
    journal.close();
    return false;
  }
  bool patched = compressed && sameState(now, preamble.patched);
  if (!sameState(now, originalState) && !patched) return true;
  stale = true;
  if (journal.remove()) return true;
  return reportFileFailure(L"ERROR: delete file %ls failed\n\n", journal.path(), platform::lastFileError());
}

bool PatchApplier::confirmRestored() {
  FileState now;
  bool known = readFileState(targetFile, now) == IoStatus::Ok;
  if (known && sameState(now, originalState)) return true;
  journal.close();
  if (!known) {
    printLine(L"ERROR: %ls was restored, but reading it back to check it failed; the journal %ls was kept\n\n",
              {targetPath, journal.path()});
  } else {
    printLine(L"ERROR: %ls was changed by another program while it was updated: it is neither its original "
              L"content nor patched; the journal %ls keeps the bytes the update replaced\n\n",
              {targetPath, journal.path()});
  }
  return false;
}

bool PatchApplier::patchDigest(uint8_t (&digest)[kDigestSize]) {
  ChunkBuffer buffer;
  if (buffer.data() == nullptr) return reportTargetStatus(IoStatus::OutOfMemory);
  platform::Sha256 sha;
  if (!patchSourceFile.seek(patchStart, SeekFrom::Start)) return reportStream(CommandReader::Status::ReadFailed, 0);
  for (;;) {
    int64_t got = patchSourceFile.read(buffer.data(), kChunkSize);
    if (got < 0 || !sha.update(buffer.data(), static_cast<size_t>(got))) {
      return reportStream(CommandReader::Status::ReadFailed, 0);
    }
    if (got == 0) break;
  }
  return sha.finish(digest) || reportStream(CommandReader::Status::ReadFailed, 0);
}

bool PatchApplier::journalHeader(JournalHeader& head, int64_t stashSize) {
  head.stashSize = stashSize;
  if (!platform::fileOps().identity(targetFile.handle(), head.targetIdentity)) {
    return reportFileFailure(L"ERROR: read file %ls failed\n\n", targetPath, platform::lastFileError());
  }
  return patchDigest(head.patchDigest);
}

bool PatchApplier::survey(PatchSteps& steps, const StepPoint& start, int64_t length, Survey& result) {
  // Per step, the journal holds at most its undo bytes, three record frames and a share
  // of a batch's bookkeeping; the stash area and the header come once.
  constexpr int64_t kStepOverhead = 3 * 20 + 24 + 64;
  const int64_t originalLength = length;
  int64_t longest = length;
  result = Survey{};
  if (!steps.start(start)) return reportStream(CommandReader::Status::ReadFailed, 0);
  for (;;) {
    Step whole;
    int64_t count = 0;
    PatchSteps::Status status = steps.nextCommand(whole, count);
    if (status == PatchSteps::Status::End) break;
    if (status == PatchSteps::Status::Failed) return reportStream(steps.failure(), steps.failedOp());
    int64_t saved = destroyedBytes(whole, length);
    length = lengthAfter(whole, length);
    // A move's step overwrites its own source where the move shifts by less than the
    // step: that overlap is stashed, in one piece. The step after it (of this move, or
    // of the next piece of it) stashes its own overlap and what it overwrites of this
    // step's source, the shift.
    if (whole.kind == StepKind::Copy) {
      int64_t shift = whole.destination > whole.source ? whole.destination - whole.source : whole.source - whole.destination;
      int64_t step = std::min(whole.length, moveStepSize(whole.source, whole.destination));
      if (shift < step) {
        result.largestSelfStash = std::max(result.largestSelfStash, step - shift);
        result.largestPairStash = std::max(result.largestPairStash, 2 * step - shift);
      }
    }
    result.steps = saturatedAdd(result.steps, count);
    result.journalBytes = saturatedAdd(result.journalBytes, saturatedAdd(saved, saturatedMultiply(kStepOverhead, count)));
    result.destroyed = saturatedAdd(result.destroyed, saved);
    longest = std::max(longest, length);
  }
  result.growth = longest - originalLength;
  result.longest = longest;
  const int64_t stashSize = JournaledRun::stashSizeFor(longest, result.largestSelfStash, result.largestPairStash);
  result.journalBytes = saturatedAdd(result.journalBytes, kJournalHeaderSize + stashSize);
  return true;
}

bool PatchApplier::enoughSpace(const Survey& needed) {
  int64_t free = platform::fileOps().freeSpace(journalPathFor(targetPath));
  int64_t want = saturatedAdd(needed.journalBytes, needed.growth);
  // The decoded commands' copy only saves time: it gives its room up to the patch.
  if (free >= 0 && free < want && decodedCopy.isOpen()) {
    decodedCopy.close();
    free = platform::fileOps().freeSpace(journalPathFor(targetPath));
  }
  if (free < 0) return true;  // not known here: a full disk is still found, and undone, on the way
  if (want <= free) return true;
  printLine(L"ERROR: not enough disk space to patch %ls: %ls bytes needed, %ls free\n\n",
            {targetPath, decimal(want), decimal(free)});
  return false;
}

bool PatchApplier::closeFiles(bool result) {
  // Read-only to the run, and deleted by its closing: nothing to lose when that fails.
  decodedCopy.close();
  patchSourceFile.close();
  if (!targetFile.close() && result) {
    reportTargetStatus(IoStatus::WriteFailed);
    return false;
  }
  return result;
}

bool PatchApplier::locatePatch(int64_t& streamBegin, int64_t& streamEnd) {
  int64_t fileLength = patchSourceFile.length();
  if (fileLength < 0) return reportStream(CommandReader::Status::ReadFailed, 0);
  uint64_t trailer = 0;
  uint8_t bytes[kTrailerSize] = {};
  if (fileLength >= kTrailerSize && patchSourceFile.seek(fileLength - kTrailerSize, SeekFrom::Start)) {
    if (patchSourceFile.read(bytes, kTrailerSize) < 0) return reportStream(CommandReader::Status::ReadFailed, 0);
    trailer = little_endian::load64(bytes);
  }
  // A trailer of 0 or beyond the file's start leaves the header as it was, which cannot
  // hold the magic on a fresh applier.
  if (trailer != 0 && trailer <= static_cast<uint64_t>(fileLength)) {
    int64_t headerAt = fileLength - static_cast<int64_t>(trailer);
    uint8_t read[kHeaderSize];
    int64_t got = patchSourceFile.seek(headerAt, SeekFrom::Start) ? patchSourceFile.read(read, kHeaderSize) : 0;
    if (got < 0) return reportStream(CommandReader::Status::ReadFailed, 0);
    std::memcpy(header.bytes, read, static_cast<size_t>(got));
  }
  if (little_endian::load32(header.bytes) != kPatchMagic) {
    printLine(L"ERROR: not support patch file %ls\n\n", {patchSourcePath});
    return false;
  }
  computeVersionCode();
  compressed = versionCode == kCompressedVersionCode;
  if (versionCode > kMaxVersionCode && !compressed) {
    printLine(L"ERROR: not support patch file version %ls.%ls.%ls\n\n",
              {toWide(formatString("%hhu", header.bytes[4])), toWide(formatString("%hhu", header.bytes[5])),
               toWide(formatString("%hhu", header.bytes[6]))});
    return false;
  }
  patchStart = fileLength - static_cast<int64_t>(trailer);
  streamBegin = patchStart + kHeaderSize;
  streamEnd = fileLength - kTrailerSize;
  return true;
}

bool PatchApplier::hasPatchedTest(CommandReader& reader, bool& has) {
  has = true;
  return compressed || leadingCheck(reader, has);
}

bool PatchApplier::leadingCheck(CommandReader& reader, bool& found) {
  uint8_t op = End;
  CommandReader::Status status = reader.rewind() ? reader.readOpcode(op) : CommandReader::Status::ReadFailed;
  found = op == Check;
  return reportStream(status, op);
}

PatchApplier::CheckOutcome PatchApplier::checkPass(CommandReader& reader) {
  bool found = false;
  if (!leadingCheck(reader, found)) return CheckOutcome::Failed;
  if (!found) return CheckOutcome::NoChecks;
  uint8_t op = Check;  // the opcode just read
  for (;;) {
    Command check;
    if (!reportStream(reader.readOperands(Check, check, nullptr), Check)) return CheckOutcome::Failed;
    RegionOutcome region = checkRegion(check);
    if (region == RegionOutcome::Failed) return CheckOutcome::Failed;
    if (region == RegionOutcome::Mismatch) return CheckOutcome::Mismatch;
    if (!reportStream(reader.readOpcode(op), op)) return CheckOutcome::Failed;
    if (op != Check) return CheckOutcome::AllMatch;
  }
}

PatchApplier::RegionOutcome PatchApplier::checkRegion(const Command& check) {
  if (!commandInRange(check) || !targetFile.seek(static_cast<int64_t>(check.offset), SeekFrom::Start)) {
    return RegionOutcome::Mismatch;  // a region that cannot be reached is not in the patched state
  }
  ChunkBuffer buffer;
  if (buffer.data() == nullptr) {
    reportTargetStatus(IoStatus::OutOfMemory);
    return RegionOutcome::Failed;
  }
  platform::Sha256 sha;
  for (uint64_t left = check.length; left > 0;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
    int64_t got = targetFile.read(buffer.data(), want);
    if (got < 0 || !sha.update(buffer.data(), static_cast<size_t>(got))) {
      reportTargetStatus(IoStatus::ReadFailed);
      return RegionOutcome::Failed;
    }
    if (static_cast<size_t>(got) < want) return RegionOutcome::Mismatch;  // the region runs past the end
    left -= want;
  }
  uint8_t digest[platform::Sha256::kDigestSize];
  if (!sha.finish(digest)) {
    reportTargetStatus(IoStatus::ReadFailed);
    return RegionOutcome::Failed;
  }
  return std::memcmp(digest, check.digest, kDigestSize) == 0 ? RegionOutcome::Match : RegionOutcome::Mismatch;
}
