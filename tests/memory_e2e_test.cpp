// The built program under a limit on its address space (RLIMIT_AS), from one too small
// for the system to load it up to one that lets a large apply through: each run ends
// patched, or fails with 失败 and the file as it was, or with the journal kept for a
// run with more memory to finish. Never with a signal.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/sanitizers.h"
#include "tests/apply_rows.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

// Each run reads and writes the whole file and syncs it: in memory where the machine
// offers it.
[[maybe_unused]] const bool inMemory = access("/dev/shm", W_OK) == 0 && setenv("TMPDIR", "/dev/shm", 1) == 0;

#ifdef SELFPATCH_ADDRESS_SANITIZER
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kDoneBox = "\xE5\xAE\x8C\xE6\x88\x90\n";    // 完成
const std::string kFailedBox = "\xE5\xA4\xB1\xE8\xB4\xA5\n";  // 失败

// Every line of the output is an ERROR line, each followed by an empty one.
bool onlyErrorLines(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  bool blankNext = false;
  while (std::getline(lines, line)) {
    if (blankNext != line.empty()) return false;
    if (!blankNext && line.rfind("ERROR: ", 0) != 0) return false;
    blankNext = !blankNext;
  }
  return !blankNext;
}

// Whether the file at `path` holds `content`; read in pieces, a whole file at a time
// being slow to read into a string.
bool holds(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<char> piece(kMiB);
  size_t at = 0;
  bool same = true;
  while (same) {
    size_t got = std::fread(piece.data(), 1, piece.size(), file);
    same = got <= content.size() - at && std::memcmp(piece.data(), content.data() + at, got) == 0;
    at += got;
    if (got < piece.size()) break;
  }
  std::fclose(file);
  return same && at == content.size();
}

struct Format {
  const char* name;
  std::string patch;
};

TEST(MemoryLimit, EveryLimitEndsPatchedOrFailsWithTheFileRecoverable) {
  // The sanitizers reserve terabytes of address space for their shadow memory: no limit
  // that lets such a program start says anything about the program's own needs.
  if (kSanitized) GTEST_SKIP() << "an address space limit cannot work under AddressSanitizer";
  TempDir dir;
  // All but the start moves up to make room for an insert, a block moves back down, a run
  // is filled and the file grows: many batches, with undo bytes, stashes and syncs.
  const std::string oldContent = pattern(16 * kMiB);
  const std::string insert = pattern(kMiB / 4, 5);
  const std::string tail = pattern(64 * 1024, 6);
  PatchWriter commands;
  commands.move(4096, 4096 + kMiB, oldContent.size() - 4096);
  writeLong(commands, 4096, insert).fill(4096 + insert.size(), kMiB - insert.size(), 'f');
  commands.move(12 * kMiB, 4 * kMiB, 2 * kMiB).resize(18 * kMiB);
  writeLong(commands, 18 * kMiB - tail.size(), tail).end();
  std::string newContent = moved(oldContent, 4096, 4096 + kMiB, oldContent.size() - 4096);
  newContent = with(with(newContent, 4096, insert), 4096 + insert.size(), std::string(kMiB - insert.size(), 'f'));
  newContent = moved(newContent, 12 * kMiB, 4 * kMiB, 2 * kMiB);
  newContent.resize(18 * kMiB, '\0');
  newContent = with(newContent, newContent.size() - tail.size(), tail);
  const std::string stream = commands.takeStream();
  const Format formats[] = {
      // The compressed patch also holds the decoder's memory before the run.
      {"2.0", compressedPatchFor(oldContent, newContent, stream)},
      // The plain one checks the patched state by its Check record, before and after.
      {"1.0", PatchWriter().check(0, newContent).raw(stream).finish()},
  };
  const std::string target = dir.file("target.bin");
  const std::string journal = target + ".selfpatch-journal";

  int started = 0, patched = 0, failedAsIs = 0, failedRecovered = 0;
  int lowestStarted = 0;
  bool original = false;  // whether the target holds the original, as each run needs
  for (const Format& format : formats) {
    const std::string exe = dir.file(std::string("update-") + format.name);
    ASSERT_TRUE(writePatchedExecutable(SELFPATCH_PROGRAM, format.patch, exe));
    for (int mib = 4; mib <= 30; ++mib) {
      SCOPED_TRACE(std::string("format ") + format.name + ", limit " + std::to_string(mib) + " MiB");
      if (!original) writeFile(target, oldContent);
      ProgramResult run = runProgram("/usr/bin/prlimit", {"--as=" + std::to_string(mib * kMiB), exe, target});
      ASSERT_EQ(run.signal, 0) << run.out << run.err;
      original = holds(target, oldContent);
      const bool kept = fileExists(journal);
      if (run.exitCode == 127) {
        // The system's loader could not map the program and its libraries: none of the
        // program ran.
        EXPECT_NE(run.err.find("error while loading shared libraries"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(original);
        EXPECT_FALSE(kept);
        continue;
      }
      ++started;
      if (lowestStarted == 0) lowestStarted = mib;
      if (run.exitCode == 0) {
        ++patched;
        EXPECT_EQ(run.err, kDoneBox);
        EXPECT_TRUE(holds(target, newContent));
        EXPECT_FALSE(kept);
        continue;
      }
      ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_EQ(run.err, kFailedBox);
      EXPECT_TRUE(onlyErrorLines(run.out)) << run.out;
      EXPECT_NE(run.out.find("ERROR: not enough memory to "), std::string::npos) << run.out;
      if (!kept) {
        ++failedAsIs;
        EXPECT_TRUE(original) << run.out;
        continue;
      }
      // Cut short in the midst of the change: a run with the memory it needs finishes it.
      ++failedRecovered;
      ProgramResult rerun = runProgram(exe, {target});
      EXPECT_EQ(rerun.exitCode, 0) << run.out << rerun.out;
      EXPECT_TRUE(holds(target, newContent));
      EXPECT_FALSE(fileExists(journal));
      original = false;
    }
  }
  std::cout << "[ memory   ] the program ran from " << lowestStarted << " MiB on: " << patched << " runs patched, "
            << failedAsIs << " failed with the file as it was, " << failedRecovered
            << " failed with the journal kept and were finished by a run without the limit\n";
  // The table must reach both ends: limits that fail once the program runs, and limits
  // that let the apply through.
  EXPECT_GT(started - patched, 0);
  EXPECT_GT(patched, 0);
}

}  // namespace
