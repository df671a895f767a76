#include "engine/patch_applier.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/journal_recovery.h"
#include "platform/file.h"
#include "platform/sha256.h"

namespace {

// What the run that stopped says of why.
Failure runFailure(const JournaledRun& run) {
  const RunFailure& failed = run.failure();
  switch (failed.source) {
    case RunFailure::Source::Target:
    case RunFailure::Source::Journal: {
      if (failed.io == IoStatus::OutOfMemory) return {Problem::OutOfMemory};
      FileRole file = failed.source == RunFailure::Source::Target ? FileRole::Target : FileRole::Journal;
      return {failed.io == IoStatus::ReadFailed ? Problem::ReadFailed : Problem::WriteFailed, file, failed.error};
    }
    case RunFailure::Source::Patch:
      // The reason as it was then: an undoing may have failed calls of its own since.
      return streamFailure(failed.patch, failed.op, failed.error);
    case RunFailure::Source::None:
    case RunFailure::Source::Damaged:
    case RunFailure::Source::Changed:  // told where they are found: recovery
      break;
  }
  return {};
}

}  // namespace

PatchApplier::PatchApplier(const platform::FileOps& fileTable, const ApplyLines& lines)
    : files(fileTable),
      report(lines, targetPath, patchSourcePath, journalPath, preamble.labels),
      meter(lines),
      targetFile(fileTable),
      patchSourceFile(fileTable),
      decodedCopy(fileTable),
      journal(fileTable) {}

void PatchApplier::setTargetPath(const std::wstring& path) {
  targetPath = path;
  journalPath = journalPathFor(path);
}

bool PatchApplier::apply() {
  if (!targetFile.open(targetPath, platform::FileAccess::ReadWrite)) {
    int error = targetFile.error();
    // Windows refuses to open a file that another program holds without sharing it.
    if (platform::isLockedError(error)) return report.fail({Problem::InUse});
    if (platform::isNotRegularFileError(error)) return report.fail({Problem::NotARegularFile});
    return report.fail({Problem::OpenFailed, FileRole::Target, error});
  }
  if (!lockTarget()) return closeFiles(false);
  if (!patchSourceFile.open(patchSourcePath, platform::FileAccess::Read)) {
    return closeFiles(report.fail({Problem::OpenFailed, FileRole::Patch, patchSourceFile.error()}));
  }
  return closeFiles(run());
}

bool PatchApplier::lockTarget() {
  if (files.lock(targetFile.handle())) return true;
  int error = platform::lastFileError();
  if (platform::isLockedError(error)) return report.fail({Problem::InUse});
  return report.fail({Problem::LockFailed, FileRole::Target, error});
}

bool PatchApplier::run() {
  location = locatePatch(patchSourceFile);
  // A header that runs into the trailer leaves no stream: it is found cut short where its
  // first command is read, as any stream that is.
  if (location.fault != ContainerFault::None && location.fault != ContainerFault::HeaderTooShort) {
    return report.fail(containerFailure(location));
  }
  Failure failure;
  PatchForm form({files, patchSourceFile, targetFile, decodedCopy, location, meter}, preamble);
  if (!form.open(failure)) return report.fail(failure);
  CommandReader& reader = form.reader();
  PatchSteps steps(reader, literal);
  TargetOperations operations(targetFile);

  // A journal left by an interrupted run is dealt with before anything else.
  switch (recoverJournal(form, steps, operations)) {
    case Recovery::None:
    case Recovery::Restored:
      // A plain patch's first relative Write counts from where the target stands, and
      // what recovery read of it moved it: the run starts from the start, as a fresh one.
      if (!targetFile.seek(0, SeekFrom::Start)) {
        return report.fail(targetFailure(IoStatus::ReadFailed, targetFile.error()));
      }
      break;
    case Recovery::Finished:
      return true;
    case Recovery::Failed:
      return false;
  }

  // The work, as far as it is known before the stream is walked.
  meter.expect(form.expectedWork());
  // The test before any change only reads the target, so it runs before the stream is
  // validated.
  CheckOutcome checks = form.testBefore(failure);
  if (checks == CheckOutcome::Failed) return report.fail(failure);
  if (checks == CheckOutcome::AllMatch) {
    report.note(Note::AlreadyPatched);
    return true;
  }
  StepPoint start = PatchSteps::first(reader.begin(), form.startPosition());
  int64_t length = targetFile.length();
  if (length < 0) return report.fail(targetFailure(IoStatus::ReadFailed, targetFile.error()));

  // Nothing may touch the target before the whole stream is known to be well formed and
  // what it needs is known to be there. A compressed stream is decoded for that once
  // (see FileOps::createScratch for where its bytes may be kept meanwhile).
  if (!form.keepDecoded(targetPath, failure)) return report.fail(failure);
  PatchNeeds needed;
  if (!surveyPatch(steps, start, length, needed, failure, &meter)) return report.fail(failure);
  meter.expect(form.surveyedWork(needed));
  if (!form.streamIntact(failure)) return report.fail(failure);
  bool verify = checks == CheckOutcome::Mismatch;
  if (needed.steps == 0) {
    if (!verify || form.testAfter(failure) == CheckOutcome::AllMatch) return true;
    report.fail(failure);  // when the test itself failed
    return report.fail({Problem::NotPatchedState});
  }
  if (!enoughSpace(needed, length, failure)) return report.fail(failure);
  form.readKeptCopy();

  JournaledRun run(operations, journal, steps, length, needed.stashSize);
  if (!run.prepare()) return report.fail({Problem::OutOfMemory});
  run.setMeter(&meter);
  JournalHeader journalHead;
  if (!journalHeader(journalHead, needed.stashSize, failure)) return report.fail(failure);
  journalHead.originalLength = length;
  // What an undoing is checked against.
  if (!form.originalState(length, originalState, failure)) return report.fail(failure);
  std::memcpy(journalHead.originalDigest, originalState.digest, kDigestSize);
  if (!journal.create(journalPath, journalHead, targetFile.handle())) {
    return report.fail({Problem::OpenFailed, FileRole::Journal, journal.error()});
  }
  return finish(run, run.runForward(start, length, 0), form, verify);
}

bool PatchApplier::finish(JournaledRun& run, JournaledRun::Outcome outcome, PatchForm& form, bool verify) {
  if (outcome == JournaledRun::Outcome::Done && verify) {
    // The records describe the patched state: hold the result to them, and undo it all
    // when it misses: the file was not the one the patch was made for.
    Failure failure;
    CheckOutcome verified = form.testAfter(failure);
    if (verified == CheckOutcome::Failed) {
      report.fail(failure);
      outcome = run.rollBackAll();
    } else if (verified != CheckOutcome::AllMatch) {
      report.fail({Problem::NotPatchedState});
      outcome = run.rollBackAll();
      if (outcome == JournaledRun::Outcome::RolledBack) {
        if (!confirmRestored(form)) return false;
        report.note(Note::Restored);
        (void)removeJournal();  // the run failed either way; a journal left is told by its own line
        return false;
      }
    }
  }
  // The last batch went on its way to the disk while the result was checked; the commit
  // waits for it.
  if (outcome == JournaledRun::Outcome::Done) outcome = run.settle();
  switch (outcome) {
    case JournaledRun::Outcome::Done:
      // The target is durable: removing the journal commits the change.
      return removeJournal();
    case JournaledRun::Outcome::Failed:
    case JournaledRun::Outcome::RolledBack:
      report.fail(runFailure(run));
      if (outcome == JournaledRun::Outcome::RolledBack) {
        if (!confirmRestored(form)) return false;
        report.note(Note::Restored);
      }
      (void)removeJournal();  // as above: the run failed, whatever the deletion does
      return false;
    case JournaledRun::Outcome::RollbackFailed:
      report.fail(runFailure(run));
      journal.leave();
      // The undoing's own reason (a full disk asks for room before the next run).
      return report.fail({Problem::NotRestoredYet, FileRole::Target, run.failure().error});
  }
  return false;
}

PatchApplier::Recovery PatchApplier::recoverJournal(PatchForm& form, PatchSteps& steps,
                                                    TargetOperations& operations) {
  JournalHeader found;
  Journal::OpenStatus opened = journal.open(journalPath, found);
  switch (opened) {
    case Journal::OpenStatus::Missing:
      return Recovery::None;
    case Journal::OpenStatus::Failed:
      report.fail({Problem::OpenFailed, FileRole::Journal, journal.error()});
      journal.leave();
      return Recovery::Failed;
    case Journal::OpenStatus::Incomplete:
    case Journal::OpenStatus::Damaged:
      return unreadableJournal(form, opened == Journal::OpenStatus::Incomplete);
    case Journal::OpenStatus::Foreign:
      journal.leave();
      report.fail({Problem::JournalForeign});
      return Recovery::Failed;
    case Journal::OpenStatus::Ok:
      break;
  }
  JournalHeader expected;
  Failure failure;
  if (!journalHeader(expected, found.stashSize, failure)) {
    report.fail(failure);
    journal.leave();
    return Recovery::Failed;
  }
  int64_t length = targetFile.length();
  // A file brought back to the original by hand, or one that is patched, needs nothing
  // of this update's journal, whatever the journal says.
  originalState.length = static_cast<uint64_t>(found.originalLength);
  std::memcpy(originalState.digest, found.originalDigest, kDigestSize);
  TargetState state = TargetState::Neither;
  if (journalOfThisPatch(found, expected) && !examineFor(form, state)) return Recovery::Failed;
  FoundJournal verdict = judgeFoundJournal(found, expected, state);
  if (verdict == FoundJournal::Stale) return removeJournal() ? Recovery::None : Recovery::Failed;
  if (verdict == FoundJournal::Mismatch || length < 0) {
    journal.leave();
    report.fail({Problem::JournalMismatch});
    return Recovery::Failed;
  }
  JournaledRun run(operations, journal, steps, found.originalLength, found.stashSize);
  if (!run.prepare()) {
    journal.leave();
    report.fail({Problem::OutOfMemory});
    return Recovery::Failed;
  }
  bool began = false;
  BatchPhase phase = BatchPhase::Forward;
  JournaledRun::Outcome outcome = JournalRecovery(run, journal, operations, steps).recover(began, phase);
  if (outcome == JournaledRun::Outcome::Failed) {
    journal.leave();
    if (run.failure().source == RunFailure::Source::Changed) {
      report.fail({Problem::JournalOutgrown});
    } else if (run.failure().source == RunFailure::Source::Damaged || !run.failure().failed()) {
      // Taken up, so the target is not the original it recorded.
      report.fail({Problem::JournalDamagedFileChanged});
    } else {
      report.fail(runFailure(run));
      report.fail({Problem::JournalUnusable});
    }
    return Recovery::Failed;
  }
  if (!began) {
    // No Begin was found, and yet the target is not the original the journal recorded
    // (one that is, or is patched, took the journal for stale above): either it was
    // changed since, or the log lost its Begins to damage and the target is half patched.
    // The log cannot tell which; deleting it would leave a half-patched file without its
    // way back.
    journal.leave();
    report.fail({Problem::JournalOutgrown});
    return Recovery::Failed;
  }
  report.note(Note::FinishingInterrupted);
  if (phase == BatchPhase::Rollback && outcome == JournaledRun::Outcome::RolledBack) {
    // The interrupted run was undoing itself; now that it is undone, this run starts
    // afresh.
    if (!confirmRestored(form)) return Recovery::Failed;
    return removeJournal() ? Recovery::Restored : Recovery::Failed;
  }
  bool verify = false;
  if (!form.hasTestAfter(verify, failure)) {
    report.fail(failure);
    journal.leave();
    return Recovery::Failed;
  }
  return finish(run, outcome, form, verify) ? Recovery::Finished : Recovery::Failed;
}

PatchApplier::Recovery PatchApplier::unreadableJournal(PatchForm& form, bool incomplete) {
  // A journal whose header cannot be read holds nothing that could bring the target back,
  // but the target may need a way back all the same: only the target itself can tell
  // whether the journal may go.
  Failure failure;
  if (CompressedForm* compressed = form.compressed()) {
    // The patch states both ends of the update: a target at either needs no journal.
    TargetState state = TargetState::Neither;
    if (!compressed->examine(state, failure)) {
      journal.leave();
      report.fail(failure);
      return Recovery::Failed;
    }
    if (state != TargetState::Neither) return removeJournal() ? Recovery::None : Recovery::Failed;
    journal.leave();
    report.fail({Problem::JournalDamagedFileChanged});
    return Recovery::Failed;
  }
  // A plain patch knows nothing of the original. Its journal's header is made durable
  // before the target changes, so one cut off while it was made is the start of the
  // header this run would write for the target as it still is.
  bool ours = false;
  if (incomplete && !journalStartIsOurs(ours)) return Recovery::Failed;
  if (ours) return removeJournal() ? Recovery::None : Recovery::Failed;
  journal.leave();
  report.fail({Problem::JournalDamaged});
  return Recovery::Failed;
}

bool PatchApplier::journalStartIsOurs(bool& ours) {
  // Only a plain patch's run gets here, and it records the original by SHA-256.
  constexpr platform::DigestKind kPlainOriginalDigest = platform::DigestKind::Sha256;
  ours = false;
  JournalHeader mine;
  Failure failure;
  FileState now;
  if (!journalHeader(mine, 0, failure) || !targetOk(readFileState(targetFile, kPlainOriginalDigest, now), targetFile, failure)) {
    journal.leave();
    return report.fail(failure);
  }
  mine.originalLength = static_cast<int64_t>(now.length);
  std::memcpy(mine.originalDigest, now.digest, kDigestSize);
  ours = journal.startsLike(mine);
  return true;
}

bool PatchApplier::examineFor(PatchForm& form, TargetState& state) {
  // A plain patch states no patched state: its file is told by the original's alone.
  Failure failure;
  if (targetOk(examineTarget(targetFile, form.digestKind(), originalState, form.patchedState(), state), targetFile,
               failure)) {
    return true;
  }
  report.fail(failure);
  journal.leave();
  return false;
}

bool PatchApplier::confirmRestored(PatchForm& form) {
  FileState now;
  bool known = readFileState(targetFile, form.digestKind(), now) == IoStatus::Ok;
  if (known && sameState(now, originalState)) return true;
  journal.leave();
  return report.fail({known ? Problem::ChangedDuringRun : Problem::RestoredUnchecked});
}

bool PatchApplier::removeJournal() {
  return journal.remove() || report.fail({Problem::DeleteFailed, FileRole::Journal, journal.error()});
}

bool PatchApplier::patchDigest(uint8_t (&digest)[kDigestSize], Failure& failure) {
  ChunkBuffer buffer(files);
  if (buffer.data() == nullptr) return passOn(failure, {Problem::OutOfMemory});
  platform::Sha256 sha;
  auto readFailed = [&] {
    return passOn(failure, streamFailure(CommandReader::Status::ReadFailed, 0, patchSourceFile.error()));
  };
  if (!patchSourceFile.seek(location.headerAt, SeekFrom::Start)) return readFailed();
  // The patch alone, from its header to its trailer: a signature after it, which signing
  // the program again replaces, is no part of what the journal is of.
  for (int64_t left = location.patchEnd - location.headerAt; left > 0;) {
    int64_t got = patchSourceFile.read(buffer.data(), static_cast<size_t>(std::min(left, kChunkSize)));
    if (got <= 0 || !sha.update(buffer.data(), static_cast<size_t>(got))) return readFailed();
    left -= got;
  }
  return sha.finish(digest) || readFailed();
}

bool PatchApplier::journalHeader(JournalHeader& head, int64_t stashSize, Failure& failure) {
  head.stashSize = stashSize;
  if (!files.identity(targetFile.handle(), head.targetIdentity)) {
    return passOn(failure, {Problem::ReadFailed, FileRole::Target, platform::lastFileError()});
  }
  return patchDigest(head.patchDigest, failure);
}

bool PatchApplier::enoughSpace(const PatchNeeds& needed, int64_t length, Failure& failure) {
  int64_t free = files.freeSpace(journalPath);
  // A target whose allocation cannot be asked for is taken to have no holes, as free
  // space that cannot be told is taken to be enough.
  int64_t want = spaceNeeded(needed, length, files.allocatedSize(targetFile.handle()));
  // The decoded commands' copy only saves time: it gives its room up to the patch.
  if (free >= 0 && free < want && decodedCopy.isOpen()) {
    (void)decodedCopy.close();  // a scratch copy, deleted by its closing: nothing to lose
    free = files.freeSpace(journalPath);
  }
  if (free < 0) return true;  // not known here: a full disk is still found, and undone, on the way
  return want <= free || passOn(failure, {Problem::NoDiskSpace, FileRole::Target, 0, want, free});
}

bool PatchApplier::closeFiles(bool result) {
  // Read-only to the run, and deleted by its closing: nothing to lose when that fails.
  (void)decodedCopy.close();
  (void)patchSourceFile.close();
  if (!targetFile.close() && result) return report.fail(targetFailure(IoStatus::WriteFailed, targetFile.error()));
  return result;
}
