// What a journal found beside the target is to the run, from its header and the state
// of the target: the whole policy before recovery, one row a case.

#include "engine/journal_recovery.h"

#include <gtest/gtest.h>

namespace {

TEST(FoundJournal, IsTakenUpOnlyWhenItIsThisPatchsAndThisFilesAndTheFileIsNeither) {
  JournalHeader expected;
  expected.patchDigest[0] = 1;
  expected.targetIdentity[0] = 7;
  expected.targetIdentity[1] = 42;
  expected.stashSize = 8192;
  struct Row {
    const char* what;
    void (*change)(JournalHeader& found);
    TargetState state;
    FoundJournal verdict;
  } rows[] = {
      {"this patch's, this file's, the file half patched", [](JournalHeader&) {}, TargetState::Neither,
       FoundJournal::TakeUp},
      {"the original copied back over the file", [](JournalHeader&) {}, TargetState::Original, FoundJournal::Stale},
      {"the file already patched", [](JournalHeader&) {}, TargetState::Patched, FoundJournal::Stale},
      {"the original recreated under another identity", [](JournalHeader& f) { f.targetIdentity[1] = 43; },
       TargetState::Original, FoundJournal::Stale},
      {"another file that is neither", [](JournalHeader& f) { f.targetIdentity[1] = 43; }, TargetState::Neither,
       FoundJournal::Mismatch},
      // A loop device, a USB disk, a FUSE or overlay mount comes back under another number.
      {"this file on its volume mounted again under another number",
       [](JournalHeader& f) { f.targetIdentity[0] = 8; }, TargetState::Neither, FoundJournal::TakeUp},
      {"another patch's, whatever the file", [](JournalHeader& f) { f.patchDigest[31] = 9; }, TargetState::Original,
       FoundJournal::Mismatch},
      {"a stash area larger than any run makes", [](JournalHeader& f) { f.stashSize = StashArea::kMaxSize + 1; },
       TargetState::Neither, FoundJournal::Mismatch},
  };
  for (const Row& row : rows) {
    JournalHeader found = expected;
    row.change(found);
    EXPECT_EQ(judgeFoundJournal(found, expected, row.state), row.verdict) << row.what;
  }
}

}  // namespace
