// Power loss at every point of an apply. For each patch of the table (made by the maker
// from pairs with moves both ways, a parked block, fills, growth and shrinking; a wrong
// original; a disk that fills up on the way) the apply's file operations are recorded;
// then, for every operation N, the run is cut there and every state of the disk that a
// power loss could leave is built (synced data kept, unsynced writes of each file
// dropped, kept, or the last one torn; unsynced folder changes done or not). Two things
// must hold in each state: wherever no journal is left, the target is already the
// original or the patched file; and the next run ends with the patched file (the wrong
// original: untouched), with the exit code and lines to match. Then the same with the
// real program killed at many points of a large apply.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>
#include <utility>

#include "engine/patch_applier.h"
#include "engine/patch_preamble.h"
#include "shell/console_lines.h"
#include "tests/apply_rows.h"
#include "tests/crash_sim.h"
#include "tests/io_faults.h"
#include "tests/journal_image.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/patch_writer.h"

namespace {

// Hundreds of states, each written and synced: in memory where the machine offers it.
const bool inMemory = access("/dev/shm", W_OK) == 0 && setenv("TMPDIR", "/dev/shm", 1) == 0;

struct ApplyRun {
  bool result = false;
  std::string out;
};

struct CrashRow {
  CrashRow(std::string n, std::string o, std::string c, std::string before, int failing = 0, std::string f = "2.0")
      : name(std::move(n)),
        oldContent(std::move(o)),
        newContent(std::move(c)),
        original(std::move(before)),
        failingCall(failing),
        format(std::move(f)) {}
  std::string name;
  std::string oldContent;
  std::string newContent;
  std::string original;  // what the target holds before the run: OLD, or a wrong file
  int failingCall = 0;   // >0: that file call fails with ENOSPC, as on a full disk
  std::string format = "2.0";  // 2.0 refuses a wrong original before any change; 1.0 undoes its change
  bool failTargetSync = false;  // the first sync of the target fails (EIO), then the undoing runs
  bool failTargetWrite = false;  // the second write to the target fails (ENOSPC), in a batch's midst
  std::string patch;  // the patch, when it is not the maker's for the two contents
  // A byte of the maker's stored commands flipped: refused as damaged before any change.
  bool damageStored = false;
};

std::string join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) s += p;
  return s;
}

std::vector<CrashRow> rows() {
  const std::string a = pattern(2 * kMiB + 300000);
  const std::string b = pattern(kMiB / 2, 7);
  std::vector<CrashRow> r;
  // An insertion near the start shifts most of the file toward its end, a deletion
  // later shifts the rest back: overlapping moves of several chunks, both ways.
  std::string shifted = join({a.substr(0, 200000), b.substr(0, 70000), a.substr(200000, 1500000), a.substr(1800000)});
  r.push_back({"moves both ways", a, shifted, a});
  // Two blocks change places: the maker parks one past the end of the file.
  std::string swapped = join({a.substr(0, 100000), a.substr(900000, 600000), a.substr(700000, 200000),
                              a.substr(100000, 600000), a.substr(1500000)});
  r.push_back({"swapped blocks", a, swapped, a});
  // Long runs of one byte, and growth with new bytes at the end.
  std::string grown = join({a.substr(0, 500000), std::string(300000, 'z'), a.substr(800000), b});
  r.push_back({"fills and growth", a, grown, a});
  std::string shrunk = join({a.substr(0, 400000), a.substr(1600000)});
  r.push_back({"shrinking", a, shrunk, a});
  r.push_back({"wrong original", a, shifted, pattern(a.size(), 3), 0, "1.0"});
  r.push_back({"wrong original, refused before any change", a, shifted, pattern(a.size(), 3)});
  // A new build: shifted, with a byte changed every 64; the fix-ups are Adds, each of
  // which must add to the bytes as they were even when its batch is done again.
  std::string sparse = join({a.substr(0, 300000), b.substr(0, 1000), a.substr(300000)});
  for (size_t i = 301000; i < sparse.size(); i += 64) sparse[i] = static_cast<char>(sparse[i] + 3);
  r.push_back({"shifted with sparse changes", a, sparse, a});
  // A block near the end copied near the start (it stays where it was too), then a byte
  // changed every 64: the Adds over the copied block come batches after the copy read
  // it, and must not share its redo. The block is taken one byte off that stride, so
  // that a copy of changed bytes lands where no Add mends it anyway.
  std::string copied = join({a.substr(0, 300000), a.substr(1900001, 300000), a.substr(600000)});
  for (size_t i = 0; i < copied.size(); i += 64) copied[i] = static_cast<char>(copied[i] + 5);
  r.push_back({"copied block with sparse changes", a, copied, a});
  // One block moves on, and a second moves into the place the first leaves, then a
  // byte changes every 64: one batch runs both moves and the Adds over the second block,
  // and done again after a crash, the first move must read what was there before the
  // batch, not what those Adds found.
  std::string refilled = join({a.substr(300000, 150000), a.substr(0, 100000), a.substr(250000)});
  for (size_t i = 0; i < refilled.size(); i += 64) refilled[i] = static_cast<char>(refilled[i] + 9);
  r.push_back({"block moved into a moved block's place, with sparse changes", a, refilled, a});
  r.push_back({"plain format", a, shifted, a, 0, "1.0"});
  // 2.1 states its files by XXH3-128: the journal records the original so, and the
  // checks after an undoing and after a cut are made so.
  r.push_back({"moves both ways, 2.1", a, shifted, a, 0, "2.1"});
  r.push_back({"wrong original, refused before any change, 2.1", a, shifted, pattern(a.size(), 3), 0, "2.1"});
  // New bytes LZMA cannot shrink: the maker stores the commands, which the run reads
  // straight from the patch, and checks before the first change.
  std::string noisy = join({a.substr(0, 900000), pattern(400000, 13), a.substr(700000)});
  r.push_back({"random bytes inserted, stored, 2.1", a, noisy, a, 0, "2.1"});
  CrashRow damagedStored{"a byte of the stored commands flipped, 2.1", a, noisy, a, 0, "2.1"};
  damagedStored.damageStored = true;
  r.push_back(damagedStored);
  r.push_back({"disk full on the way", a, shifted, a, 90});
  // A batch whose sync failed may or may not be on the disk: undoing it must not take its
  // bytes for landed, even when the power goes while it is undone.
  CrashRow failedSync{"a failed sync of the target", a, shifted, a};
  failedSync.failTargetSync = true;
  r.push_back(failedSync);
  // The batch is undone from the step that failed, and the first batch of the undoing
  // stashes in the area that holds the failed batch's stash: that batch must not be
  // taken for whole after a crash before the undoing's first Begin is durable.
  CrashRow failedWrite{"a write that fails amid a batch", a, shifted, a};
  failedWrite.failTargetWrite = true;
  r.push_back(failedWrite);
  // A move, then fix-ups over what it placed, more than a batch holds: the next batch
  // begins amid them, and its first changes a byte again that one before it changed.
  // That batch is planned before the one before has run, and its undo must hold the
  // byte as that one leaves it.
  {
    const size_t half = 100000;
    const std::string original = pattern(2 * half, 11);
    std::string fixed = original.substr(0, half) + original.substr(0, half);
    PatchWriter commands;
    commands.move(0, half, half);
    const uint8_t add = addOpcodeFor(writeOpcode(false, 4, 1));
    auto addAt = [&](size_t at, char difference) {
      commands.writeWithOpcode(add, at, std::string(1, difference));
      fixed[at] = static_cast<char>(fixed[at] + difference);
    };
    for (size_t i = 0; i < 40000; ++i) {
      // The batch ends after 32,767 of these (and the move): the next begins at `half`.
      if (i == 32767) addAt(half, 5);
      addAt(half + 2 * i, 3);
    }
    CrashRow again{"a byte fixed up again in the next batch", original, fixed, original};
    again.patch = compressedPatchFor(original, fixed, commands.end().takeStream());
    r.push_back(again);
  }
  return r;
}

class CrashTest : public ::testing::Test {
 protected:
  std::string patchFor(const CrashRow& row) {
    if (!row.patch.empty()) return row.patch;
    writeFile(dir_.file("old"), row.oldContent);
    writeFile(dir_.file("new"), row.newContent);
    ProgramResult made = runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "--patch-only", "-f",
                                                     "--format", row.format, "-o", dir_.file("patch")});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    std::string patch = readFile(dir_.file("patch"));
    if (row.damageStored) {
      EXPECT_EQ(patch[7] & kStoredFlag, kStoredFlag) << "the commands are not stored";
      patch[kHeaderSize + kPreambleSize + 200000] ^= 0x10;  // amid the inserted bytes' literals
    }
    return patch;
  }

  // Through `files`: a test's recorder or fault injection, or the system's.
  ApplyRun apply(const platform::FileOps& files = platform::systemFileOps()) {
    PatchApplier applier(files, consoleLines());
    applier.setTargetPath(toWidePath(target()));
    applier.setPatchSourcePath(toWidePath(dir_.file("source")));
    ::testing::internal::CaptureStdout();
    ApplyRun run;
    run.result = applier.apply();
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
  }

  void reset(const CrashRow& row) {
    writeFile(target(), row.original);
    std::remove(journal().c_str());
  }

  // Writes the row's patch as the source and counts the file operations of a whole run
  // of it on the row's original (0 when the run fails).
  size_t operationsOfARun(const CrashRow& row) {
    writeFile(dir_.file("source"), "host" + patchFor(row));
    reset(row);
    CrashRecorder recorder;
    bool applied = apply(CrashRecorder::files()).result;
    EXPECT_TRUE(applied);
    return applied ? recorder.operations().size() : 0;
  }

  // Applies the row's patch, cut off halfway through its file operations, where the
  // journal holds undo records, pieces and stashing Begins, with batches still to come.
  void cutHalfway(const CrashRow& row) {
    size_t operations = operationsOfARun(row);
    ASSERT_GT(operations, 0u);
    reset(row);
    CrashRecorder recorder(static_cast<int>(operations / 2));
    apply(CrashRecorder::files());
  }

  // The number of the file call that is the `nth` of `kind` on the target, in a run of
  // the row's patch (its source written already): the target is the first file opened
  // for writing. Counted under the crash recorder too, as the runs that fail it are: it
  // sets when the program waits for a sync, and so the order of the calls.
  int targetCall(const CrashRow& row, IoFaults::Kind kind, int nth) {
    reset(row);
    IoFaults counted;
    {
      CrashRecorder recorder(CrashRecorder::kNeverStop, EIO, IoFaults::files());
      apply(CrashRecorder::files());
    }
    platform::FileHandle targetFile = platform::kNoFile;
    for (size_t i = 0; i < counted.calls().size(); ++i) {
      const IoFaults::Call& call = counted.calls()[i];
      if (call.kind == IoFaults::Kind::Open && call.writable && targetFile == platform::kNoFile) targetFile = call.file;
      if (call.kind == kind && call.file == targetFile && --nth == 0) return static_cast<int>(i) + 1;
    }
    ADD_FAILURE() << "the target does not see that call";
    return 0;
  }

  std::string target() const { return dir_.file("target.bin"); }
  std::string journal() const { return target() + ".selfpatch-journal"; }

  TempDir dir_;
};

TEST_F(CrashTest, EveryCutRecoversOnTheNextRun) {
  for (CrashRow row : rows()) {
    SCOPED_TRACE(row.name);
    writeFile(dir_.file("source"), "host" + patchFor(row));
    if (row.failTargetSync) row.failingCall = targetCall(row, IoFaults::Kind::Sync, 1);
    if (row.failTargetWrite) row.failingCall = targetCall(row, IoFaults::Kind::Write, 2);
    const int error = row.failTargetSync ? EIO : ENOSPC;
    const bool wrong = row.original != row.oldContent || row.damageStored;
    const std::string goal = wrong ? row.original : row.newContent;
    // A compressed patch tells a wrong original by its digest before it changes anything,
    // and damaged commands by theirs.
    const bool refused = wrong && row.format != "1.0";
    const std::string refusal = row.damageStored ? "damaged patch file" : "is neither the file this patch was made for";

    // The run without a crash, recorded.
    reset(row);
    std::vector<FileOperation> log;
    CrashFiles initial;
    {
      IoFaults full(row.failingCall > 0 ? IoFaults::Mode::FailOne : IoFaults::Mode::None, row.failingCall, error);
      CrashRecorder recorder(CrashRecorder::kNeverStop, EIO, IoFaults::files());
      ApplyRun clean = apply(CrashRecorder::files());
      log = recorder.operations();
      initial = recorder.initialFiles();
      bool fails = wrong || row.failingCall > 0;
      EXPECT_EQ(clean.result, !fails) << clean.out;
      if (row.failingCall > 0) {
        EXPECT_NE(clean.out.find(row.failTargetSync ? "Input/output error" : "No space left on device"),
                  std::string::npos)
            << clean.out;
      }
      if (fails && !refused) {
        EXPECT_NE(clean.out.find("was restored to its original content"), std::string::npos) << clean.out;
      }
      if (refused) {
        EXPECT_NE(clean.out.find(refusal), std::string::npos) << clean.out;
      }
    }
    EXPECT_TRUE(readFile(target()) == (row.failingCall > 0 ? row.original : goal));
    EXPECT_FALSE(fileExists(journal()));

    int states = 0;
    for (size_t cut = 0; cut <= log.size(); ++cut) {
      reset(row);
      {
        IoFaults full(row.failingCall > 0 ? IoFaults::Mode::FailOne : IoFaults::Mode::None, row.failingCall, error);
        CrashRecorder recorder(static_cast<int>(cut), EIO, IoFaults::files());
        apply(CrashRecorder::files());
      }
      for (const CrashState& state : crashStates(initial, log, cut)) {
        SCOPED_TRACE("cut before operation " + std::to_string(cut) +
                     (cut < log.size() ? " (" + describe(log[cut]) + ")" : std::string(" (the end)")) + ": " +
                     state.description);
        writeCrashFiles(state.files);
        ++states;
        if (!fileExists(journal())) {
          std::string content = readFile(target());
          ASSERT_TRUE(content == row.original || content == row.newContent)
              << "no journal, and the target is neither the original nor the patched file";
        }
        ApplyRun next = apply();
        ASSERT_FALSE(fileExists(journal())) << next.out;
        ASSERT_TRUE(readFile(target()) == goal) << next.out;
        EXPECT_EQ(next.result, !wrong) << next.out;
        if (wrong) {
          EXPECT_NE(next.out.find(refused ? refusal : "does not match the patched state"), std::string::npos) << next.out;
        }
      }
    }
    std::cout << "[ crash    ] " << row.name << ": " << log.size() << " operations, " << states
              << " crash states, each recovered\n";
  }
}

// A move by a distance of no whole number of pages stashes, in each step, the part of
// its own source that the step overwrites, and in each step after the first also what
// it overwrites of the step before's source: the shift. The stash area holds that much
// for two steps, so that such a move takes two steps to a batch, each batch one sync of
// the target.
TEST_F(CrashTest, AMoveByAFewBytesTakesTwoStepsToABatch) {
  const size_t shift = 5000;
  const size_t step = kMiB / 2 + shift;  // the applier's step for a move by that distance
  const std::string a = pattern(8 * step);
  CrashRow row{"inserted bytes", a, pattern(shift, 5) + a, a};
  writeFile(dir_.file("source"), "host" + patchFor(row));
  reset(row);
  CrashRecorder recorder;
  ASSERT_TRUE(apply(CrashRecorder::files()).result);
  int targetSyncs = 0;
  for (const FileOperation& op : recorder.operations()) {
    targetSyncs += op.kind == FileOperation::Kind::Sync && op.path == target();
  }
  EXPECT_LE(targetSyncs, 5) << "the move's 8 steps in batches of two, and the length change";
}

// A batch is planned while the one before still waits for its Begin to reach the disk,
// and has not run: the undo bytes the new batch takes where the one before writes must
// be taken once it has run. Here a length change cuts off bytes that a move placed, and
// the result is wrong, so both are undone: the bytes put back past the cut must be the
// moved ones, or undoing the move copies wrong bytes back over its source.
TEST_F(CrashTest, UndoIsTakenOfWhatTheBatchBeforeWrote) {
  const std::string original = pattern(300);
  writeFile(dir_.file("source"), "host" + PatchWriter().check(0, "zzz").move(0, 150, 100).resize(200).end().finish());
  writeFile(target(), original);
  CrashRecorder recorder;  // its syncs run until they are waited for
  ApplyRun run = apply(CrashRecorder::files());
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(readFile(target()) == original) << run.out;
}

// A batch with more Write and Add bytes than it keeps reads the rest from the patch again
// as it runs, which moves the walk of the patch: it runs before the next batch is
// planned, or that batch's Adds are planned twice and added twice.
TEST_F(CrashTest, ABatchThatReadsThePatchAgainRunsBeforeTheNextIsPlanned) {
  const std::string original = pattern(2 * kMiB);
  std::string patched = original;
  const std::string difference = pattern(kMaxLiteralSize, 9);
  const uint8_t add = addOpcodeFor(writeOpcode(false, 4, 2));
  PatchWriter commands;
  // Commands for three batches: each spans at most 1 MiB of the stream.
  for (size_t at = 0; at + kMaxLiteralSize <= patched.size(); at += kMaxLiteralSize) {
    commands.writeWithOpcode(add, at, difference);
    for (size_t i = 0; i < difference.size(); ++i) patched[at + i] = static_cast<char>(patched[at + i] + difference[i]);
  }
  writeFile(dir_.file("source"), "host" + compressedPatchFor(original, patched, commands.end().takeStream()));
  writeFile(target(), original);
  CrashRecorder recorder;
  ApplyRun run = apply(CrashRecorder::files());
  EXPECT_TRUE(run.result) << run.out;
  EXPECT_TRUE(readFile(target()) == patched);
}

// A journal's records carry checksums against tearing, not against forgery: a journal
// whose records were written on purpose with numbers no run writes (here, ranges that
// end past 2^63, and positions and counts below zero) must still never crash the
// program, and never let it report success for a file that is not patched. A record
// that is whole but impossible is no torn end of the log to recover up to: the journal
// is damaged, and both files stay as they are. The sanitizer build checks the
// arithmetic on the way.
TEST_F(CrashTest, ForgedNumbersInAJournalAreNotTrusted) {
  int runs = 0, damaged = 0;
  for (const CrashRow& row : rows()) {
    if (row.name != "moves both ways" && row.name != "shifted with sparse changes") continue;
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(cutHalfway(row));
    const std::string cutTarget = readFile(target());
    JournalImage cut;
    ASSERT_TRUE(readJournalImage(toWidePath(journal()), cut));
    // A range that ends past 2^63, and a position or count far below zero.
    const int64_t values[] = {std::numeric_limits<int64_t>::max() - 15, std::numeric_limits<int64_t>::min() + 16};
    for (size_t record = 0; record < cut.records.size(); ++record) {
      JournalRecord counted = cut.records[record].r;
      const size_t fields = journalRecordFields(counted).size();
      for (size_t field = 0; field < fields; ++field) {
        for (int64_t value : values) {
          SCOPED_TRACE("record " + std::to_string(record) + ", field " + std::to_string(field) + " set to " +
                       std::to_string(value));
          JournalImage forged = cut;
          JournalRecord& r = forged.records[record].r;
          int64_t* number = journalRecordFields(r)[field];
          *number = value;
          ASSERT_TRUE(writeJournalImage(toWidePath(journal()), forged));
          writeFile(target(), cutTarget);
          ApplyRun next = apply();
          ++runs;
          if (next.result) {
            ASSERT_TRUE(readFile(target()) == row.newContent) << next.out;
          }
          // Every number but the stash's checksum is a position or a count.
          bool negative = value < 0 && number != reinterpret_cast<int64_t*>(&r.begin.stashChecksum);
          if (negative || next.out.find("is damaged") != std::string::npos) {
            EXPECT_NE(next.out.find("ERROR: journal " + journal() + " is damaged"), std::string::npos) << next.out;
            EXPECT_FALSE(next.result);
            ASSERT_TRUE(readFile(target()) == cutTarget) << next.out;
            ASSERT_TRUE(fileExists(journal()));
            ++damaged;
          }
          std::remove(journal().c_str());
        }
      }
    }
  }
  std::cout << "[ forged   ] " << runs << " journals with one number forged, none trusted, " << damaged
            << " refused as damaged\n";
}

// A journal damaged after a crash, as a failing disk or a user may damage it: a byte
// flipped in each of its regions, the file cut short at many lengths, or another crash's
// journal of the same file put in its place. The next run may refuse, but wherever it
// leaves no journal the target is the original or the patched file (the journal is the
// only way back from anything else), and it reports success only for the patched file.
TEST_F(CrashTest, ADamagedJournalNeverGoesWhileTheFileNeedsIt) {
  int runs = 0, kept = 0;
  for (const CrashRow& row : rows()) {
    if (row.name != "moves both ways" && row.name != "plain format") continue;
    SCOPED_TRACE(row.name);
    const size_t operations = operationsOfARun(row);
    ASSERT_GT(operations, 0u);
    struct Cut {
      std::string target, journal;
    };
    std::vector<Cut> cuts;
    for (int tenth : {3, 7}) {
      reset(row);
      {
        CrashRecorder recorder(static_cast<int>(operations * tenth / 10));
        apply(CrashRecorder::files());
      }
      ASSERT_TRUE(fileExists(journal()));
      cuts.push_back({readFile(target()), readFile(journal())});
    }
    for (size_t c = 0; c < cuts.size(); ++c) {
      const Cut& cut = cuts[c];
      SCOPED_TRACE("cut " + std::to_string(c));
      writeFile(journal(), cut.journal);
      JournalImage image;
      ASSERT_TRUE(readJournalImage(toWidePath(journal()), image));
      ASSERT_GE(image.records.size(), 3u);
      const size_t logStart = kJournalHeaderSize + image.stash.size();
      // Every field of the header, the stash area, and the head, fields, bytes, tail and
      // checksum of the first records, one amid the log and the last.
      std::vector<size_t> flips = {0, 4, 8, 40, 48, 56, 64, 72, 80, 88, 120, kJournalHeaderSize, logStart - 1};
      std::vector<size_t> lengths = {0, 1, 4, 40, 64, 100, 127, 128, 129, logStart, logStart + 1, cut.journal.size() - 1};
      for (size_t r : {size_t{0}, size_t{1}, size_t{2}, image.records.size() / 2, image.records.size() - 1}) {
        const size_t at = static_cast<size_t>(image.records[r].r.offset);
        const size_t end = static_cast<size_t>(image.records[r].r.end);
        for (size_t offset : {at, at + 4, at + 8, (at + end) / 2, end - 12, end - 8}) flips.push_back(offset);
        for (size_t length : {at, at + 1, end - 1}) lengths.push_back(length);
      }
      std::vector<std::pair<std::string, std::string>> damaged;
      for (size_t offset : flips) {
        std::string j = cut.journal;
        j[offset] = static_cast<char>(j[offset] ^ 0x20);
        damaged.push_back({"byte " + std::to_string(offset) + " flipped", j});
      }
      for (size_t length : lengths) damaged.push_back({"cut to " + std::to_string(length), cut.journal.substr(0, length)});
      damaged.push_back({"another crash's journal", cuts[1 - c].journal});
      for (const auto& [what, journalBytes] : damaged) {
        SCOPED_TRACE(what);
        writeFile(target(), cut.target);
        writeFile(journal(), journalBytes);
        ApplyRun next = apply();
        ++runs;
        const std::string now = readFile(target());
        if (next.result) {
          ASSERT_TRUE(now == row.newContent) << "success reported for a file that is not patched\n" << next.out;
        }
        // A plain patch knows nothing of the original, and a journal cut off while its
        // header was made looks like one cut short later: such a journal, which holds no
        // byte of the file, may go, and the run then undoes itself on the file as it
        // found it (the one thing the file can be told from is the patched state).
        const bool noWayBack = row.format == "1.0" && journalBytes.size() <= kJournalHeaderSize;
        if (!fileExists(journal())) {
          ASSERT_TRUE(now == row.original || now == row.newContent || (noWayBack && now == cut.target))
              << "the journal is gone, and the file is neither the original nor patched\n"
              << next.out;
        } else {
          ++kept;
        }
      }
    }
  }
  std::remove(journal().c_str());
  std::cout << "[ damaged  ] " << runs << " damaged journals, " << kept
            << " kept; none gone while the file was neither\n";
}

// The volume comes back under another device number after the crash (a loop device, a
// USB disk, a FUSE or overlay mount, a container's): the journal beside the file is
// still its own, and the next run finishes the update.
platform::FileOps remountedFiles() {
  platform::FileOps files = platform::systemFileOps();
  files.identity = [](platform::FileHandle file, uint64_t out[2]) {
    if (!platform::systemFileOps().identity(file, out)) return false;
    out[0] += 1;
    return true;
  };
  return files;
}

TEST_F(CrashTest, AVolumeMountedAgainUnderAnotherNumberIsFinished) {
  const platform::FileOps remounted = remountedFiles();
  for (const CrashRow& row : rows()) {
    if (row.name != "moves both ways" && row.name != "plain format") continue;
    SCOPED_TRACE(row.name);
    const size_t operations = operationsOfARun(row);
    ASSERT_GT(operations, 0u);
    for (int tenth = 1; tenth < 10; tenth += 2) {
      SCOPED_TRACE("cut at " + std::to_string(tenth) + "/10 of the run");
      reset(row);
      {
        CrashRecorder recorder(static_cast<int>(operations * tenth / 10));
        apply(CrashRecorder::files());
      }
      ASSERT_TRUE(fileExists(journal()));
      ApplyRun next = apply(remounted);
      EXPECT_TRUE(next.result) << next.out;
      ASSERT_TRUE(readFile(target()) == row.newContent) << next.out;
      EXPECT_FALSE(fileExists(journal()));
    }
  }
}

// A recovery whose calls fail, one at a time: a journal that is whole but cannot be read
// is not damaged, and the run says which call failed and why. Before the redo changes
// anything, a failure leaves both files as they are; after, the journal stays. Either
// way the next run finishes the patch.
TEST_F(CrashTest, AFailedCallDuringRecoveryIsToldAsItIs) {
  int runs = 0, untouched = 0;
  for (const CrashRow& row : rows()) {
    if (row.name != "moves both ways") continue;
    ASSERT_NO_FATAL_FAILURE(cutHalfway(row));
    const std::string cutTarget = readFile(target());
    const std::string cutJournal = readFile(journal());
    ASSERT_FALSE(cutJournal.empty());
    int calls = 0;
    {
      IoFaults counting;
      ASSERT_TRUE(apply(IoFaults::files()).result);
      calls = static_cast<int>(counting.calls().size());
    }
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails");
      writeFile(target(), cutTarget);
      writeFile(journal(), cutJournal);
      ApplyRun failing;
      {
        IoFaults faults(IoFaults::Mode::FailOne, n);
        failing = apply(IoFaults::files());
      }
      ++runs;
      EXPECT_EQ(failing.out.find("is damaged"), std::string::npos) << failing.out;
      if (failing.result) {
        ASSERT_TRUE(readFile(target()) == row.newContent);
        continue;
      }
      if (failing.out.find("could not be used; it and") != std::string::npos) {
        EXPECT_NE(failing.out.find("ERROR: Input/output error"), std::string::npos) << failing.out;
        EXPECT_TRUE(readFile(target()) == cutTarget);
        EXPECT_TRUE(fileExists(journal()));
        ++untouched;
      }
      ApplyRun next = apply();
      EXPECT_TRUE(next.result) << failing.out << next.out;
      ASSERT_TRUE(readFile(target()) == row.newContent);
      EXPECT_FALSE(fileExists(journal()));
    }
  }
  // Some of the failing calls are the reads of the journal before the redo.
  EXPECT_GT(untouched, 0);
  std::cout << "[ recovery ] " << runs << " recoveries with a failing call, " << untouched
            << " stopped before any change\n";
}

// What a user may do to the file between a crash and the next run: copy the original
// back over it (the same inode), delete it and make it anew (a new inode, or the same
// number reused), or put another file in its place. The journal then no longer fits the
// file: the next run must end with the file patched, or leave it as the user left it
// with the journal kept and a line that says so. It must never replay the journal onto
// it, and never say "restored" of a file that is not.
TEST_F(CrashTest, AFileChangedAfterACrashIsNeverReplayedOnto) {
  struct Change {
    const char* name;
    bool recreate;  // deleted and made anew, instead of written over in place
    bool original;  // the original's bytes, instead of another file's
    size_t length;  // another file's length; 0: the original's
  };
  const Change changes[] = {
      {"original copied back over it", false, true, 0},
      {"deleted and made anew from the original", true, true, 0},
      {"another file of the same length written over it", false, false, 0},
      {"a shorter file written over it", false, false, 3000},
      {"deleted and another file made in its place", true, false, 0},
  };
  int runs = 0, kept = 0;
  for (const CrashRow& row : rows()) {
    if (row.name != "moves both ways" && row.name != "plain format" && row.name != "shifted with sparse changes") {
      continue;
    }
    SCOPED_TRACE(row.name);
    size_t operations = operationsOfARun(row);
    ASSERT_GT(operations, 0u);
    for (int tenth = 1; tenth < 10; ++tenth) {
      for (const Change& change : changes) {
        SCOPED_TRACE(std::string(change.name) + ", cut at " + std::to_string(tenth) + "/10 of the run");
        reset(row);
        {
          CrashRecorder recorder(static_cast<int>(operations * tenth / 10));
          apply(CrashRecorder::files());
        }
        ASSERT_TRUE(fileExists(journal()));
        const std::string put = change.original ? row.original
                                                : pattern(change.length != 0 ? change.length : row.original.size(), 13);
        if (change.recreate) std::remove(target().c_str());
        writeFile(target(), put);
        ApplyRun next = apply();
        ++runs;
        if (next.result) {
          ASSERT_TRUE(readFile(target()) == row.newContent) << next.out;
          EXPECT_FALSE(fileExists(journal()));
        } else {
          ASSERT_TRUE(readFile(target()) == put) << next.out;
          // A journal of a run that had changed nothing yet goes; any other stays.
          if (next.out.find("was changed after an update") != std::string::npos) {
            EXPECT_TRUE(fileExists(journal()));
            ++kept;
          }
        }
        // The update is for the original: the journal knows it by its digest.
        if (change.original) {
          EXPECT_TRUE(next.result) << next.out;
        }
        // Another file in place of the one the journal is of is told apart, unless the
        // interrupted run had changed nothing yet: then a plain patch runs on it and is
        // undone, as on any wrong file.
        if (!change.original) {
          EXPECT_FALSE(next.result);
          EXPECT_TRUE(next.out.find("was changed after an update of it was interrupted") != std::string::npos ||
                      next.out.find("belongs to another file") != std::string::npos ||
                      next.out.find("is neither the file this patch was made for") != std::string::npos ||
                      next.out.find("was restored to its original content") != std::string::npos)
              << next.out;
        }
        std::remove(journal().c_str());
      }
    }
  }
  std::cout << "[ changed  ] " << runs << " runs after a crash on a file changed since, " << kept
            << " left as they were with the journal kept\n";
}

// Another program cuts the target short or writes over it while the update runs (the
// lock keeps out only those who ask for it). What the update then undoes does not make
// the original: it must not say it does, and it keeps the journal, which holds the
// bytes the update replaced.
TEST_F(CrashTest, AFileChangedByAnotherProgramMidRunIsNotCalledRestored) {
  struct Meddling {
    const char* name;
    int64_t cutTo;  // >= 0: cut the file to this length; < 0: write over its first bytes
  };
  const Meddling meddlings[] = {{"cut short", 1000}, {"written over", -1}};
  for (const CrashRow& row : rows()) {
    if (row.name != "wrong original" && row.name != "moves both ways") continue;
    for (const Meddling& meddling : meddlings) {
      SCOPED_TRACE(row.name + ", " + meddling.name);
      writeFile(dir_.file("source"), "host" + patchFor(row));
      reset(row);
      // The other program strikes at the target's fifth write.
      static int writes;
      static const platform::FileOps& previous = platform::systemFileOps();
      static int64_t cutTo;
      static uint64_t targetId[2];
      writes = 0;
      cutTo = meddling.cutTo;
      platform::FileHandle probe = previous.open(toWidePath(target()), platform::FileAccess::Read);
      ASSERT_TRUE(probe != platform::kNoFile && previous.identity(probe, targetId));
      previous.close(probe);
      platform::FileOps meddled = previous;
      meddled.writeAt = [](platform::FileHandle file, const void* data, size_t size, int64_t at) {
        bool ok = previous.writeAt(file, data, size, at);
        uint64_t id[2] = {};
        if (ok && previous.identity(file, id) && id[0] == targetId[0] && id[1] == targetId[1] && ++writes == 5) {
          if (cutTo >= 0) {
            previous.setLength(file, cutTo);
          } else {
            const std::string other(4096, 'x');
            previous.writeAt(file, other.data(), other.size(), 0);
          }
        }
        return ok;
      };
      ApplyRun run = apply(meddled);
      EXPECT_FALSE(run.result) << run.out;
      if (run.out.find("was restored to its original content") != std::string::npos) {
        EXPECT_TRUE(readFile(target()) == row.original) << run.out;
      } else {
        EXPECT_NE(run.out.find("was changed by another program while it was updated"), std::string::npos) << run.out;
        EXPECT_TRUE(fileExists(journal()));
      }
      std::remove(journal().c_str());
    }
  }
}

}  // namespace

namespace {

// The built program killed with SIGKILL at many points of a large apply, then run again:
// the target must always end up patched. Where each kill lands is up to the scheduler;
// the points are spread over the time a whole run takes.
// A large update made by the maker into `dir`: OLD, NEW and the program, "update".
struct LargeUpdate {
  std::string oldContent = pattern(16 * kMiB);
  // The new bytes make the patch's commands longer than its decoder keeps, so that a
  // run writes them to a scratch file: a kill must not leave that behind either.
  std::string newContent = oldContent.substr(0, 1000) + pattern(kMiB + kMiB / 4, 9) + oldContent.substr(1000, 12 * kMiB) +
                           std::string(kMiB, 'f') + oldContent.substr(13 * kMiB);
  std::string exe;

  explicit LargeUpdate(const TempDir& dir) : exe(dir.file("update")) {
    writeFile(dir.file("old"), oldContent);
    writeFile(dir.file("new"), newContent);
    ProgramResult made = runProgram(SELFPATCH_MAKE, {dir.file("old"), dir.file("new"), "-o", exe});
    EXPECT_EQ(made.exitCode, 0) << made.err;
  }
};

TEST(KilledProgram, TheNextRunFinishesThePatch) {
  TempDir dir;
  LargeUpdate update(dir);
  const std::string& oldContent = update.oldContent;
  const std::string& newContent = update.newContent;
  const std::string& exe = update.exe;
  const std::string target = dir.file("target.bin");

  writeFile(target, oldContent);
  auto started = std::chrono::steady_clock::now();
  ProgramResult clean = runProgram(exe, {target});
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(clean.exitCode, 0) << clean.out;
  ASSERT_TRUE(readFile(target) == newContent);

  int killed = 0;
  constexpr int kPoints = 24;
  for (int i = 1; i <= kPoints; ++i) {
    SCOPED_TRACE("killed after " + std::to_string(i) + "/" + std::to_string(kPoints) + " of a run");
    writeFile(target, oldContent);
    ProgramResult cut = runUntilKilled(exe, {target}, {whole * i / (kPoints + 1), "", 0});
    killed += cut.signal == SIGKILL;
    ProgramResult next = runProgram(exe, {target});
    EXPECT_EQ(next.exitCode, 0) << next.out;
    ASSERT_TRUE(readFile(target) == newContent) << next.out;
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  }
  std::cout << "[ killed   ] " << killed << " of " << kPoints << " runs killed before they ended, each finished by the next run\n";
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"new", "old", "target.bin", "update"})) << "a run left a file behind";
  // A busy machine runs some to the end before their time comes; most must be cut.
  EXPECT_GE(killed, kPoints / 4);
}

// The output of a shell command, its last line break dropped; empty when it failed.
std::string commandOutput(const std::string& command) {
  ProgramResult run = runProgram("/bin/sh", {"-c", command});
  if (run.exitCode != 0) return "";
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// A file system of its own on a loop device, mounted at a folder, detached however the
// test ends.
struct LoopVolume {
  std::string image, mountPoint;
  std::vector<std::string> devices;  // attached, the mounted one last

  bool attachAndMount() {
    std::string device = commandOutput("losetup -f --show '" + image + "'");
    if (device.empty()) return false;
    devices.push_back(device);
    return std::system(("mount '" + device + "' '" + mountPoint + "'").c_str()) == 0;
  }
  // Another device for the same image, so that the next one it is mounted from has
  // another number.
  bool holdADevice() {
    std::string device = commandOutput("losetup -f --show '" + image + "'");
    if (!device.empty()) devices.push_back(device);
    return !device.empty();
  }
  void unmount() {
    std::system(("umount '" + mountPoint + "' 2>/dev/null").c_str());
    for (const std::string& device : devices) std::system(("losetup -d '" + device + "' 2>/dev/null").c_str());
    devices.clear();
  }
  ~LoopVolume() { unmount(); }
};

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Killed amid a run on an ext4 volume, which then comes back on another loop device, as
// a USB disk or an image does after a reboot: the next run finishes the update.
TEST(KilledProgram, AVolumeMountedAgainOnAnotherDeviceIsFinished) {
  if (geteuid() != 0 || access("/dev/loop-control", W_OK) != 0 ||
      commandOutput("command -v losetup && command -v mkfs.ext4").empty()) {
    GTEST_SKIP() << "loop devices cannot be attached here (needs root, /dev/loop-control, losetup and mkfs.ext4)";
  }
  TempDir dir;
  LargeUpdate update(dir);
  LoopVolume volume{dir.file("volume.img"), dir.file("mnt"), {}};
  ASSERT_EQ(mkdir(volume.mountPoint.c_str(), 0755), 0);
  if (std::system(("truncate -s 96M '" + volume.image + "' && mkfs.ext4 -q -F '" + volume.image + "'").c_str()) != 0 ||
      !volume.attachAndMount()) {
    GTEST_SKIP() << "an ext4 image cannot be made or mounted on a loop device here";
  }
  const std::string target = volume.mountPoint + "/target.bin";
  const std::string journal = target + ".selfpatch-journal";
  // The kill must land once the file has changed, with the journal there: once the
  // journal holds more and more bytes, until a run is cut so.
  bool cut = false;
  for (int64_t size = 256 * 1024; size <= int64_t{32} * int64_t{kMiB} && !cut; size *= 2) {
    std::remove(journal.c_str());
    writeFile(target, update.oldContent);
    runUntilKilled(update.exe, {target}, {std::chrono::microseconds(-1), journal, size});
    std::string now = readFile(target);
    cut = fileExists(journal) && now != update.oldContent && now != update.newContent;
  }
  ASSERT_TRUE(cut) << "no run was killed while the file was half patched";
  const dev_t before = deviceOf(target);
  volume.unmount();
  ASSERT_TRUE(volume.holdADevice());
  ASSERT_TRUE(volume.attachAndMount());
  ASSERT_NE(deviceOf(target), before) << "the volume came back under the same device number";
  ProgramResult next = runProgram(update.exe, {target});
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_TRUE(readFile(target) == update.newContent) << next.out;
  EXPECT_FALSE(fileExists(journal));
  std::cout << "[ remount  ] killed on " << volume.devices.front() << ", finished on " << volume.devices.back() << "\n";
}

// Killed amid a run, then the journal damaged (a byte flipped in its header, stash area
// or log, or the file cut short), then run again, as the program a user runs: never a
// file that is neither the original nor patched left without its journal, never
// success for a file that is not patched.
TEST(KilledProgram, ADamagedJournalIsNeverDeletedWhileTheFileNeedsIt) {
  TempDir dir;
  LargeUpdate update(dir);
  const std::string target = dir.file("target.bin");
  const std::string journal = target + ".selfpatch-journal";
  std::string cutTarget, cutJournal;
  for (int64_t size = 256 * 1024; size <= int64_t{32} * int64_t{kMiB} && cutJournal.empty(); size *= 2) {
    std::remove(journal.c_str());
    writeFile(target, update.oldContent);
    runUntilKilled(update.exe, {target}, {std::chrono::microseconds(-1), journal, size});
    cutTarget = readFile(target);
    if (fileExists(journal) && cutTarget != update.oldContent && cutTarget != update.newContent) {
      cutJournal = readFile(journal);
    }
  }
  ASSERT_FALSE(cutJournal.empty()) << "no run was killed while the file was half patched";
  std::vector<std::pair<std::string, std::string>> damaged;
  for (size_t at : {size_t{9}, size_t{60}, size_t{130}, cutJournal.size() / 2, cutJournal.size() - 3}) {
    std::string j = cutJournal;
    j[at] = static_cast<char>(j[at] ^ 1);
    damaged.push_back({"byte " + std::to_string(at) + " flipped", j});
  }
  for (size_t length : {size_t{0}, size_t{64}, size_t{128}, size_t{5000}, cutJournal.size() / 2}) {
    damaged.push_back({"cut to " + std::to_string(length), cutJournal.substr(0, length)});
  }
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    writeFile(target, cutTarget);
    writeFile(journal, bytes);
    ProgramResult next = runProgram(update.exe, {target});
    const std::string now = readFile(target);
    if (next.exitCode == 0) {
      ASSERT_TRUE(now == update.newContent) << "success told of a file that is not patched\n" << next.out;
    }
    if (!fileExists(journal)) {
      ASSERT_TRUE(now == update.oldContent || now == update.newContent)
          << "the journal is gone, and the file is neither\n" << next.out;
    }
  }
}

// The program killed amid a run on a file only its owner may read, then the file changed
// as a user may: the original copied back over it, deleted and made anew from the
// original, another file written over it. The journal, which holds the file's bytes, is
// never readable by more than the file; and the next run ends with the file patched
// (the update knows its original by its digest), or leaves another file as it found it
// with the journal kept and a line that says why, never "restored" or "patched" of
// anything else.
TEST(KilledProgram, AFileChangedAfterTheKillIsNeverReplayedOnto) {
  TempDir dir;
  LargeUpdate update(dir);
  const std::string target = dir.file("target.bin");
  const std::string journal = target + ".selfpatch-journal";
  const std::string other = pattern(update.oldContent.size(), 21);
  writeFile(target, update.oldContent);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runProgram(update.exe, {target}).exitCode, 0);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  struct Change {
    const char* name;
    bool recreate;
    const std::string* content;
  };
  const Change changes[] = {{"original copied back over it", false, &update.oldContent},
                            {"deleted and made anew from the original", true, &update.oldContent},
                            {"another file written over it", false, &other}};
  int journals = 0;
  constexpr int kPoints = 6;
  for (const Change& change : changes) {
    for (int i = 1; i <= kPoints; ++i) {
      SCOPED_TRACE(std::string(change.name) + ", killed after " + std::to_string(i) + "/" + std::to_string(kPoints + 1));
      std::remove(journal.c_str());
      writeFile(target, update.oldContent);
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);
      // Half the kills come at a time into the run, half once the journal holds so many
      // bytes: on a busy machine a time alone may miss the journal's life altogether.
      KillPoint when{whole * i / (kPoints + 1), "", 0};
      if (i % 2 == 0) when = {std::chrono::microseconds(-1), journal, int64_t{i} * 64 * 1024};
      runUntilKilled(update.exe, {target}, when);
      struct stat st {};
      if (stat(journal.c_str(), &st) == 0) {
        ++journals;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the journal is readable by more than the file";
      }
      if (change.recreate) std::remove(target.c_str());
      writeFile(target, *change.content);
      ProgramResult next = runProgram(update.exe, {target});
      if (change.content == &update.oldContent) {
        EXPECT_EQ(next.exitCode, 0) << next.out;
        ASSERT_TRUE(readFile(target) == update.newContent) << next.out;
        EXPECT_FALSE(fileExists(journal));
      } else {
        EXPECT_EQ(next.exitCode, 1) << next.out;
        ASSERT_TRUE(readFile(target) == other) << next.out;
        EXPECT_EQ(next.out.find("was restored"), std::string::npos) << next.out;
      }
    }
  }
  // Most kills land amid the run, with the journal there.
  EXPECT_GT(journals, 0);
}

}  // namespace
