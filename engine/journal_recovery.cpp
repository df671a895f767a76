#include "engine/journal_recovery.h"

#include <cstring>
#include <vector>

#include "engine/fingerprint.h"
#include "engine/undo_steps.h"

using Outcome = JournaledRun::Outcome;

bool journalOfThisPatch(const JournalHeader& found, const JournalHeader& expected) {
  return std::memcmp(found.patchDigest, expected.patchDigest, kDigestSize) == 0;
}

FoundJournal judgeFoundJournal(const JournalHeader& found, const JournalHeader& expected, TargetState state) {
  if (!journalOfThisPatch(found, expected)) return FoundJournal::Mismatch;
  // Copied back by hand, or recreated under another identity: the file itself tells.
  if (state != TargetState::Neither) return FoundJournal::Stale;
  // The volume's number is not the file's: a loop device, a USB disk, a FUSE or overlay
  // mount comes back under another one after a reboot or a remount, and the journal beside
  // the same path is still this file's. The file's own number stays with it; that it is
  // really the file the journal left is proven by the fingerprint before anything is
  // redone (JournalRecovery), which refuses a file that was changed since.
  bool sameFile = found.targetIdentity[1] == expected.targetIdentity[1];
  return sameFile && found.stashSize <= StashArea::kMaxSize ? FoundJournal::TakeUp : FoundJournal::Mismatch;
}

Outcome JournalRecovery::recover(bool& began, BatchPhase& phase) {
  began = false;
  failure_ = {};
  Outcome outcome = takeUp(began, phase);
  if (failure_.failed()) run_.fail(failure_);
  return outcome;
}

Outcome JournalRecovery::takeUp(bool& began, BatchPhase& phase) {
  // 1. Where the Begins of the last group are (each after the first joined the one
  // before it).
  std::vector<int64_t> group;
  for (int64_t at = journal_.logStart();;) {
    JournalRecord record;
    Journal::Read read = journal_.readRecord(at, record);
    if (read == Journal::Read::End) {
      bool torn = false;
      if (!endIsTorn(at, torn)) return Outcome::Failed;
      if (torn) break;
      fail(RunFailure::damaged());
      return Outcome::Failed;
    }
    if (read != Journal::Read::Record) {
      fail(read == Journal::Read::Failed ? RunFailure::journal(IoStatus::ReadFailed, journal_.error()) : RunFailure::damaged());
      return Outcome::Failed;
    }
    at = record.end;
    if (record.type == RecordType::Begin) {
      if (!record.begin.joined) group.clear();
      group.push_back(record.offset);
    }
  }
  if (group.empty()) return Outcome::Done;  // no batch began: the target never changed
  BatchRedo& redo = run_.redo();
  StashArea& stash = run_.stash();
  JournalRecord record;
  // 2. Where no batch of the group writes, the target holds what it held when the group
  // began, whatever of the group reached the disk. If not, it was changed since
  // (restored by hand from a copy, or replaced), and redoing the group onto it would
  // make it neither.
  if (!redo.readBegin(group.front(), record, failure_)) return Outcome::Failed;
  uint64_t sum = 0;
  IoStatus read = sumWindows(target_, record.begin.fingerprint, sum);
  if (read != IoStatus::Ok) {
    fail(RunFailure::target(read, target_.error()));
    return Outcome::Failed;
  }
  if (sum != record.begin.fingerprint.checksum) {
    fail(RunFailure::changed());
    return Outcome::Failed;
  }
  // 3. Only the first batch of a group stashes, once the batches before it are durable,
  // in the one stash area; its stash and Begin are made durable by one sync. So the area
  // may not hold the group's stash for two reasons: that sync never returned (the batch
  // never began, and the target holds at its stash extents what it stashed), or a later
  // batch's stash took its place (the group is whole on the disk, that later batch never
  // began, and the group's first batch changed those bytes). The target tells which.
  // When it holds what the stash held, the area is filled from it again and the group
  // done again, which is right whether or not it ran.
  bool stashed = false;
  if (!stash.holds(record.begin, false, stashed, failure_)) return Outcome::Failed;
  if (!stashed) {
    bool held = false;
    if (!stash.holds(record.begin, true, held, failure_)) return Outcome::Failed;
    if (!held) return goOnAfter(group.back(), began, phase);
    uint64_t refilled = 0;
    if (!stash.write(record.begin, refilled, failure_)) return Outcome::Failed;
    if (refilled != record.begin.stashChecksum || !journal_.sync()) {
      fail(RunFailure::journal(IoStatus::WriteFailed, journal_.error()));
      return Outcome::Failed;
    }
    stashed = true;
  }
  // 4. What the redo takes from the journal is checked before it changes anything, so
  // that a damaged journal leaves the target as it is. Where a pieces record's bytes go
  // is found batch by batch as they are done again: finding it for all first would walk
  // the patch's commands once more, decoding them all again.
  for (int64_t offset : group) {
    if (!redo.readBegin(offset, record, failure_)) return Outcome::Failed;
    if (offset != group.front() && !stash.holds(record.begin, false, stashed, failure_)) return Outcome::Failed;
    if (!stashed) {
      fail(RunFailure::damaged());
      return Outcome::Failed;
    }
    if (!redo.recordsLead(record.begin, record.offset, failure_)) return Outcome::Failed;
  }
  // 5. Done again, in order, and on.
  const JournalRecord last = record;
  if (!goOnFrom(last, began, phase)) return Outcome::Failed;
  UndoSteps undo(journal_, steps_);
  bool rollback = phase == BatchPhase::Rollback;
  for (size_t i = 0; i < group.size(); ++i) {
    // Once a batch is done again the target has changed: what stops the redo now leaves
    // the journal for the next run to go on from.
    Outcome stopped = i == 0 ? Outcome::Failed : Outcome::RollbackFailed;
    if (!redo.readBegin(group[i], record, failure_) || !redo.load(record.begin, record.offset, failure_)) {
      return stopped;
    }
    if (!(rollback ? run_.redoBatch(record.begin, undo) : run_.redoBatch(record.begin))) return Outcome::RollbackFailed;
  }
  return run_.goOn(last.begin, undo);
}

bool JournalRecovery::endIsTorn(int64_t at, bool& torn) {
  // A crash tears only what was appended since the journal's last sync returned, and
  // that holds at most one forward Begin: the next is appended only once the sync of the
  // one before has returned (SyncPipeline). Whole forward Begins after a record that is
  // not whole, two or more, show that the log went on past it and was synced: the record
  // was damaged later, and what follows it is needed.
  torn = true;
  int begins = 0;
  for (int64_t next = at; next < journal_.end();) {
    int64_t end = 0;
    Journal::Read framed = journal_.framedEnd(next, end);
    if (framed == Journal::Read::Failed) return fail(RunFailure::journal(IoStatus::ReadFailed, journal_.error()));
    if (framed != Journal::Read::Record) return true;  // no frame to step over: nothing after it is found
    JournalRecord record;
    Journal::Read read = journal_.readRecord(next, record);
    if (read == Journal::Read::Failed) return fail(RunFailure::journal(IoStatus::ReadFailed, journal_.error()));
    bool forwardBegin = read == Journal::Read::Record && record.type == RecordType::Begin &&
                        record.begin.phase == BatchPhase::Forward;
    if (forwardBegin && ++begins == 2) {
      torn = false;
      return true;
    }
    next = end;
  }
  return true;
}

Outcome JournalRecovery::goOnAfter(int64_t lastOffset, bool& began, BatchPhase& phase) {
  JournalRecord record;
  if (!run_.redo().readBegin(lastOffset, record, failure_)) return Outcome::Failed;
  const BatchBegin& b = record.begin;
  if (!goOnFrom(record, began, phase)) return Outcome::Failed;
  // Where the group's last batch left the walk: its steps are stepped over, not run.
  UndoSteps undo(journal_, steps_);
  bool rollback = phase == BatchPhase::Rollback;
  if (rollback) {
    undo.start({b.point.streamOffset, b.point.subStep});
  } else if (!steps_.start(b.point)) {
    fail(RunFailure::patchWalk(steps_));
    return Outcome::Failed;
  }
  for (int64_t i = 0; i < b.stepCount; ++i) {
    Step step;
    PatchSteps::Status status = rollback ? undo.next(step) : steps_.next(step);
    if (status == PatchSteps::Status::Step) continue;
    if (rollback) {
      fail(RunFailure::journal(IoStatus::ReadFailed, journal_.error()));
    } else if (status == PatchSteps::Status::Failed) {
      fail(RunFailure::patchWalk(steps_));
    } else {
      fail(RunFailure::damaged());  // the Begin counts more steps than the patch has
    }
    return Outcome::Failed;
  }
  return run_.goOn(b, undo);
}

bool JournalRecovery::goOnFrom(const JournalRecord& last, bool& began, BatchPhase& phase) {
  began = true;
  phase = last.begin.phase;  // the last batch's: a rollback's batch is a group of its own
  run_.takeUp(last);
  // Undo records after it belong to a batch that never began, and a torn tail to none.
  return journal_.truncate(last.end) || fail(RunFailure::journal(IoStatus::WriteFailed, journal_.error()));
}
