// Runs the built maker on crafted pairs of files and applies what it made with the
// built program, as a user would.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/sanitizers.h"
#include "engine/patch_container.h"
#include "shell/stub_marker.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/patch_writer.h"

namespace {

constexpr size_t kKiB = 1024;
const std::string kDoneBox = "\xE5\xAE\x8C\xE6\x88\x90\n";    // 完成
const std::string kFailedBox = "\xE5\xA4\xB1\xE8\xB4\xA5\n";  // 失败

std::string cut(const std::string& s, size_t from, size_t length) { return s.substr(from, length); }

// `s` with [from, from + length) taken out and put back at `to` (an offset in what
// remains).
std::string moveBlock(const std::string& s, size_t from, size_t length, size_t to) {
  std::string block = s.substr(from, length);
  std::string rest = s.substr(0, from) + s.substr(from + length);
  return rest.insert(to, block);
}

std::string swapBlocks(std::string s, size_t a, size_t b, size_t length) {
  std::string x = s.substr(a, length);
  s.replace(a, length, s.substr(b, length));
  s.replace(b, length, x);
  return s;
}

struct Pair {
  std::string name;
  std::string oldContent;
  std::string newContent;
  size_t maxPatchSize;  // bytes appended to the program, in format 1.0
  bool hasCheck = true;  // false when NEW is a proper prefix of OLD, which no 1.0 check can tell apart
  size_t maxCompressedSize = 0;  // in format 2.0; 0: compressedBound(maxPatchSize)
};

// Format 2.0 adds its preamble, and LZMA up to 2% to bytes it cannot compress.
size_t compressedBound(size_t plainBound) { return plainBound + plainBound / 50 + 200; }

std::vector<Pair> pairs() {
  const std::string a = pattern(200 * kKiB);
  const std::string big = pattern(3 * kMiB, 3);
  std::string lastByte = a;
  lastByte.back() = static_cast<char>(lastByte.back() ^ 0x5A);
  std::vector<Pair> r;
  r.push_back({"identical files", a, a, 100});
  r.push_back({"both empty", "", "", 100});
  r.push_back({"empty OLD", "", a, a.size() + 200});
  r.push_back({"empty NEW", a, "", 100, false});
  r.push_back({"growth", a, a + pattern(50 * kKiB, 2), 50 * kKiB + 200});
  r.push_back({"growth by zero bytes", a, a + std::string(70 * kKiB, '\0'), 100});
  r.push_back({"shrinking from the middle", a, cut(a, 0, 40 * kKiB) + cut(a, 60 * kKiB, 140 * kKiB), 200});
  r.push_back({"cut to a prefix", a, cut(a, 0, 70 * kKiB), 100, false});
  r.push_back({"block moved toward the start", a, moveBlock(a, 150 * kKiB, 10 * kKiB, 20 * kKiB), 300});
  r.push_back({"block moved toward the end", a, moveBlock(a, 20 * kKiB, 10 * kKiB, 150 * kKiB), 300});
  r.push_back({"two blocks swapped", a, swapBlocks(a, 10 * kKiB, 120 * kKiB, 30 * kKiB), 300});
  r.push_back({"three blocks rotated", a,
               cut(a, 100 * kKiB, 50 * kKiB) + cut(a, 0, 50 * kKiB) + cut(a, 50 * kKiB, 50 * kKiB) + cut(a, 150 * kKiB, 50 * kKiB),
               400});
  r.push_back({"short blocks swapped", a, swapBlocks(a, 1000, 5000, 20), 200});
  r.push_back({"long runs", a, cut(a, 0, 50 * kKiB) + std::string(300 * kKiB, '\xAB') + cut(a, 50 * kKiB, 150 * kKiB) +
                                   std::string(kMiB + 3, '\0'),
               300});
  r.push_back({"change in the last byte", a, lastByte, 100});
  r.push_back({"shifted with sparse changes", a, shiftedWithSparseChanges(a, 5000, 64), 25 * kKiB});
  // Past an insertion and some unchanged code, two bytes apart in every eight grew by one (a
  // table of addresses): 1.0 writes them out, 2.0 carries the table with the Move of the
  // code before it and differences that compress.
  {
    std::string table = a.substr(0, 8000) + pattern(24, 5) + a.substr(8000);
    for (size_t i = 24024; i + 8 <= table.size(); i += 8) {
      table[i + 1] = static_cast<char>(table[i + 1] + 1);
      table[i + 4] = static_cast<char>(table[i + 4] + 1);
    }
    r.push_back({"table shifted with every entry changed", a, table, 190 * kKiB, true, kKiB});
  }
  r.push_back({"blocks of several MiB moved both ways", big,
               moveBlock(big, 2 * kMiB - 10, kMiB + 5, 1000) + "tail" + cut(big, 0, 70000), 500});
  r.push_back({"unrelated contents", a, pattern(150 * kKiB, 4), 150 * kKiB + 200});
  return r;
}

// Waits for inotify events on one path; the maker under test is stopped with SIGSTOP the
// moment an event arrives, so that the test can act at a known point of its run.
class FileWatch {
 public:
  FileWatch(const std::string& path, uint32_t events) : fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), events), 0) << path;
  }
  ~FileWatch() { close(fd_); }
  // The name in the next event (empty for a watched file), or false after 20 s.
  bool next(std::string& name) {
    if (!pending_.empty()) return take(name);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    pending_.resize(64 * 1024);
    ssize_t got = read(fd_, pending_.data(), pending_.size());
    pending_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return take(name);
  }

 private:
  bool take(std::string& name) {
    if (pending_.empty()) return false;
    const auto* event = reinterpret_cast<const inotify_event*>(pending_.data());
    name = event->len > 0 ? std::string(event->name) : std::string();
    pending_.erase(0, sizeof(inotify_event) + event->len);
    return true;
  }
  int fd_;
  std::string pending_;
};

struct Made {
  std::string exe;
  size_t patchSize = 0;
};

// Where the patch in the program at `path` ends, as the program finds it.
int64_t patchEndOf(const std::string& path) {
  FileStream file{platform::systemFileOps()};
  if (!file.open(toWidePath(path), platform::FileAccess::Read)) return -1;
  PatchLocation at = locatePatch(file);
  return at.fault == ContainerFault::None ? at.patchEnd : -1;
}

class MakeEndToEnd : public ::testing::Test {
 protected:
  std::string stub_ = readFile(SELFPATCH_PROGRAM);
  TempDir dir_;
  const std::string kEqualWarning =
      "warning: " + dir_.file("old") + " and " + dir_.file("new") + " are equal: the update changes nothing\n";

  // Makes the patch for OLD and NEW; fails the test unless the maker succeeds quietly.
  Made make(const std::string& oldContent, const std::string& newContent, const std::string& name = "patch",
            const std::string& format = "2.0") {
    writeFile(dir_.file("old"), oldContent);
    writeFile(dir_.file("new"), newContent);
    Made made{dir_.file(name)};
    // -f: a test may make the same output again.
    ProgramResult result =
        runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "-f", "-o", made.exe, "--format", format});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("made " + made.exe + ": patch ", 0), 0u) << result.out;
    EXPECT_EQ(result.err, oldContent == newContent ? kEqualWarning : "");
    made.patchSize = readFile(made.exe).size() - stub_.size();
    return made;
  }
};

TEST_F(MakeEndToEnd, RoundTripsOverCraftedPairs) {
  for (const std::string format : {"2.0", "1.0"}) {
    for (const Pair& pair : pairs()) {
      SCOPED_TRACE(pair.name + ", format " + format);
      bool compressed = format == "2.0";
      Made made = make(pair.oldContent, pair.newContent, "patch", format);
      size_t compressedMax = pair.maxCompressedSize > 0 ? pair.maxCompressedSize : compressedBound(pair.maxPatchSize);
      EXPECT_LE(made.patchSize, compressed ? compressedMax : pair.maxPatchSize);
      const std::string target = dir_.file("target");
      writeFile(target, pair.oldContent);
      const std::string alreadyPatched = "ERROR: " + target + " was already patched\n\n";
      bool identical = pair.oldContent == pair.newContent;

      ProgramResult first = runProgram(made.exe, {target});
      EXPECT_EQ(first.exitCode, 0);
      EXPECT_EQ(first.out, identical ? alreadyPatched : "");
      EXPECT_EQ(first.err, kDoneBox);
      EXPECT_TRUE(readFile(target) == pair.newContent) << "the first run did not give NEW";

      // 2.0 knows the patched file's length, so even a NEW that begins OLD is told apart.
      ProgramResult second = runProgram(made.exe, {target});
      EXPECT_EQ(second.exitCode, 0);
      EXPECT_EQ(second.out, compressed || pair.hasCheck ? alreadyPatched : "");
      EXPECT_TRUE(readFile(target) == pair.newContent) << "the second run changed the file";
    }
  }
}

// What a compressed patch does with every file that is neither its original nor its
// patched state: it refuses it, and leaves it as it was, before reading a command.
TEST_F(MakeEndToEnd, CompressedPatchRefusesWhatIsNeitherOriginalNorPatched) {
  const std::string a = pattern(100 * kKiB);
  const std::string b = shiftedWithSparseChanges(a, 5000, 64);
  Made made = make(a, b);
  std::string sameLength = a;
  sameLength[60 * kKiB] = static_cast<char>(sameLength[60 * kKiB] ^ 1);
  const size_t half = b.size() / 2;
  struct Row {
    std::string name;
    std::string before;
    int exitCode;
    std::string out;  // {target} stands for the target's path
    std::string after;
  };
  const std::string neither =
      "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it was\n\n"
      "ERROR: this update is for a file of " + std::to_string(a.size()) + " bytes; run it on that version of the file\n\n";
  const std::vector<Row> rows = {
      {"wrong original of the same length", sameLength, 1, neither, sameLength},
      {"original one byte shorter", a.substr(0, a.size() - 1), 1, neither, a.substr(0, a.size() - 1)},
      {"original one byte longer", a + "x", 1, neither, a + "x"},
      {"empty file", "", 1, neither, ""},
      {"half patched", b.substr(0, half) + a.substr(half), 1, neither, b.substr(0, half) + a.substr(half)},
      {"NEW followed by more bytes", b + "more", 1, neither, b + "more"},
      {"NEW one byte shorter", b.substr(0, b.size() - 1), 1, neither, b.substr(0, b.size() - 1)},
      {"NEW", b, 0, "ERROR: {target} was already patched\n\n", b},
      {"the original", a, 0, "", b},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = dir_.file("target");
    writeFile(target, row.before);
    ProgramResult result = runProgram(made.exe, {target});
    EXPECT_EQ(result.exitCode, row.exitCode);
    std::string out = row.out;
    if (size_t at = out.find("{target}"); at != std::string::npos) out.replace(at, 8, target);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, row.exitCode == 0 ? kDoneBox : kFailedBox);
    EXPECT_TRUE(readFile(target) == row.after) << "the target is not as it should be afterwards";
  }
}

// What running in place costs is measured on request: two blocks swapped need one parked
// (a Move more); a stretch moved toward the start, over bytes no Move reads, nothing.
TEST_F(MakeEndToEnd, InPlaceCostIsMeasuredOnRequest) {
  const std::string a = pattern(200 * kKiB);
  struct Row {
    const char* name;
    std::string newContent;
    bool parks;
  } rows[] = {
      {"two blocks swapped", swapBlocks(a, 10 * kKiB, 120 * kKiB, 30 * kKiB), true},
      {"shrinking from the middle", cut(a, 0, 40 * kKiB) + cut(a, 60 * kKiB, 140 * kKiB), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(dir_.file("old"), a);
    writeFile(dir_.file("new"), row.newContent);
    ProgramResult result = runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "--patch-only", "-f", "-o",
                                                       dir_.file("patch"), "--in-place-cost"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    unsigned long long inPlace = 0, free = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "in place: patch %llu bytes; the same matches without the in-place "
                                              "order: %llu bytes", &inPlace, &free), 2) << result.out;
    EXPECT_EQ(inPlace, readFile(dir_.file("patch")).size());
    if (row.parks) {
      EXPECT_GT(inPlace, free);
    } else {
      EXPECT_EQ(inPlace, free);
    }
  }
}

// The shipper's names go with the patch: the program says which version the update is
// for when given another file, and shows the update's name as its box's caption.
TEST_F(MakeEndToEnd, NamesReachTheLinesAndTheBox) {
  const std::string a = pattern(20 * kKiB), b = shiftedWithSparseChanges(a, 500, 64);
  writeFile(dir_.file("old"), a);
  writeFile(dir_.file("new"), b);
  const std::string exe = dir_.file("named");
  const std::string oldName = "\xE7\xA4\xBA\xE4\xBE\x8B 1.2";  // 示例 1.2
  ProgramResult made = runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "-o", exe, "--name",
                                                   "Example 1.3", "--old-name", oldName});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ProgramResult inspected = runProgram(SELFPATCH_MAKE, {"inspect", exe});
  EXPECT_NE(inspected.out.find("\nname     Example 1.3\nfor      " + oldName + "\n"), std::string::npos) << inspected.out;

  const std::string target = dir_.file("target");
  writeFile(target, b.substr(1));
  ProgramResult wrong = runProgram(exe, {target}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out, "ERROR: " + target + " is neither the file this patch was made for nor its patched state; it "
                       "was left as it was\n\nERROR: this update (Example 1.3) is for " + oldName + ", a file of " +
                       std::to_string(a.size()) + " bytes; run it on that version of the file\n\n");
  EXPECT_EQ(wrong.err, "Example 1.3: " + kFailedBox);
  writeFile(target, a);
  ProgramResult right = runProgram(exe, {target}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(right.exitCode, 0) << right.out;
  EXPECT_EQ(right.err, "Example 1.3: " + kDoneBox);
  EXPECT_TRUE(readFile(target) == b);
}

// A compressed patch whose commands are damaged is refused before the first change: the
// decoded commands are held to the length and digest its preamble states.
TEST_F(MakeEndToEnd, DamagedCompressedStreamIsRefusedBeforeAnyChange) {
  const std::string a = pattern(100 * kKiB);
  const std::string b = shiftedWithSparseChanges(a, 5000, 64);
  Made made = make(a, b);
  const std::string whole = readFile(made.exe);
  const size_t patchEnd = static_cast<size_t>(patchEndOf(made.exe));  // before the maker's padding
  const size_t preambleAt = stub_.size() + 16;
  const size_t preambleSize = 8 + 32 + 8 + 32 + 8 + 32 + 5;
  const size_t compressedAt = preambleAt + preambleSize;
  // Checked before the subtraction: a patch the maker failed to write is no crash here.
  ASSERT_GT(patchEnd, compressedAt + 8 + 100);
  const size_t compressedSize = patchEnd - 8 - compressedAt;
  struct Row {
    std::string name;
    size_t at;
  };
  const std::vector<Row> rows = {
      {"a byte in the middle of the compressed commands", compressedAt + compressedSize / 2},
      {"the last compressed byte", patchEnd - 9},
      {"the first compressed byte after the properties", compressedAt},
      {"the stated length of the commands", preambleAt + 80},
      {"the stated digest of the commands", preambleAt + 88},
      {"the dictionary size", preambleAt + 120 + 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string damaged = whole;
    damaged[row.at] = static_cast<char>(damaged[row.at] ^ 0x40);
    const std::string exe = dir_.file("damaged");
    ASSERT_TRUE(writePatchedExecutable(SELFPATCH_PROGRAM, damaged.substr(stub_.size()), exe));
    const std::string target = dir_.file("target");
    writeFile(target, a);
    ProgramResult result = runProgram(exe, {target});
    EXPECT_EQ(result.exitCode, 1);
    // Damage inside the compressed data may decode to an opcode that does not exist,
    // which is found first.
    bool damagedLine = result.out == "ERROR: damaged patch file " + exe + "\n\n";
    bool unknownLine = result.out.rfind("ERROR: unknown patch command ", 0) == 0 && row.at >= compressedAt;
    EXPECT_TRUE(damagedLine || unknownLine) << result.out;
    EXPECT_EQ(result.err, kFailedBox);
    EXPECT_TRUE(readFile(target) == a) << "the target was changed";
  }
}

TEST_F(MakeEndToEnd, SwappedBlocksAreParkedInsteadOfWrittenOut) {
  const std::string a = pattern(4 * kMiB);
  Made made = make(a, swapBlocks(a, 0, 2 * kMiB, kMiB));
  // Three Moves and the Resize that cuts the scratch space off; no literal megabyte.
  EXPECT_LE(made.patchSize, 200u);
  ProgramResult listing = runProgram(SELFPATCH_MAKE, {"inspect", made.exe});
  EXPECT_EQ(listing.exitCode, 0);
  EXPECT_NE(listing.out.find("Move             3 commands"), std::string::npos) << listing.out;
}

// Small changes every few bytes across the whole file: one difference for every byte,
// zeros where it agrees, compresses smaller than an Add for each changed byte, so the
// maker takes that patch, whole 64 KiB Adds, and it turns OLD into NEW.
TEST_F(MakeEndToEnd, ChangesEverywhereAreDenseDifferences) {
  const std::string a = pattern(256 * kKiB);
  std::string b = a;
  for (size_t i = 0; i < b.size(); i += 4 + (i * 7) % 9) b[i] = static_cast<char>(b[i] + 1 + i % 3);
  Made made = make(a, b);
  ProgramResult listing = runProgram(SELFPATCH_MAKE, {"inspect", made.exe});
  EXPECT_NE(listing.out.find("Add              4 commands         262144 difference bytes"), std::string::npos)
      << listing.out;
  const std::string target = dir_.file("target");
  writeFile(target, a);
  EXPECT_EQ(runProgram(made.exe, {target}).exitCode, 0);
  EXPECT_TRUE(readFile(target) == b);
}

TEST_F(MakeEndToEnd, WrongFileFailsAndSaysSoInFormat1) {
  const std::string a = pattern(100 * kKiB);
  Made made = make(a, moveBlock(a, 0, 10 * kKiB, 50 * kKiB), "patch", "1.0");
  const std::string target = dir_.file("other");
  writeFile(target, pattern(100 * kKiB, 5));
  ProgramResult result = runProgram(made.exe, {target});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "ERROR: " + target + " does not match the patched state\n\nERROR: " + target +
                            " was restored to its original content\n\n");
  EXPECT_EQ(result.err, kFailedBox);
  EXPECT_TRUE(readFile(target) == pattern(100 * kKiB, 5)) << "the wrong file was changed";
  EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
}

TEST_F(MakeEndToEnd, PatchOnlyIsTheAppendedPart) {
  const std::string a = pattern(64 * kKiB);
  const std::string b = moveBlock(a, 0, 4 * kKiB, 30 * kKiB);
  Made whole = make(a, b, "whole");
  ProgramResult result = runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "--patch-only", "-o",
                                                    dir_.file("bare"), "--format", "2.0"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string bare = readFile(dir_.file("bare"));
  // The program is padded to a multiple of 8 bytes, where a signing tool puts its table.
  const size_t padding = (8 - (stub_.size() + bare.size()) % 8) % 8;
  EXPECT_EQ(readFile(whole.exe), stub_ + bare + std::string(padding, '\0'));
  ProgramResult shown = runProgram(SELFPATCH_MAKE, {"inspect", dir_.file("bare")});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.out.rfind("patch version 2.0.0, " + std::to_string(bare.size()) + " bytes appended", 0), 0u) << shown.out;
}

// The maker writes 2.1 unless told otherwise: its preamble states the files by XXH3-128,
// and the program applies it, refuses another version and finds a patched file patched.
TEST_F(MakeEndToEnd, TheDefaultFormatIsTwoPointOne) {
  const std::string a = pattern(64 * kKiB);
  const std::string b = moveBlock(a, 0, 4 * kKiB, 30 * kKiB);
  writeFile(dir_.file("old"), a);
  writeFile(dir_.file("new"), b);
  const std::string exe = dir_.file("default");
  ProgramResult made = runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "-o", exe});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ProgramResult shown = runProgram(SELFPATCH_MAKE, {"inspect", exe});
  EXPECT_NE(shown.out.find("patch version 2.1.0, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("original 65536 bytes, xxh3-128 "), std::string::npos) << shown.out;
  const std::string target = dir_.file("target");
  struct Row {
    const char* name;
    std::string before;
    int exitCode;
    std::string after;
  } rows[] = {
      {"the original is patched", a, 0, b},
      {"a patched file is left as it is", b, 0, b},
      {"another version is refused", with(a, 100, "x"), 1, with(a, 100, "x")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(target, row.before);
    ProgramResult result = runProgram(exe, {target});
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out;
    EXPECT_TRUE(readFile(target) == row.after);
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  }
}

// 2.1 stores the commands when LZMA makes them no smaller: inserted bytes that are
// random, where a short spool's compression is kept and a long one's is written and then
// replaced; never where they compress. No patch is larger than 2.0's, whose commands are
// the same and always compressed, and each applies.
TEST_F(MakeEndToEnd, CommandsAreStoredWhereLzmaDoesNotShrinkThem) {
  const std::string a = pattern(3 * kMiB);
  std::string text;
  while (text.size() < 2 * kMiB) text += "a line of text that repeats, " + std::to_string(text.size() % 97) + "\n";
  struct Row {
    const char* name;
    std::string inserted;
    bool stored;
  } rows[] = {
      {"40 KiB of random bytes", pattern(40 * kKiB, 21), true},
      {"2 MiB of random bytes", pattern(2 * kMiB, 22), true},
      {"2 MiB of text", text, false},
      {"40 KiB of text", text.substr(0, 40 * kKiB), false},
  };
  const std::string target = dir_.file("target");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string b = a.substr(0, kMiB) + row.inserted + a.substr(kMiB);
    Made made = make(a, b, "fast", "2.1");
    Made compressed = make(a, b, "sha", "2.0");
    ProgramResult shown = runProgram(SELFPATCH_MAKE, {"inspect", made.exe});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out.find(" bytes, stored\n") != std::string::npos, row.stored) << shown.out;
    EXPECT_LE(made.patchSize, compressed.patchSize);
    writeFile(target, a);
    ProgramResult result = runProgram(made.exe, {target});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_TRUE(readFile(target) == b);
  }
}

TEST_F(MakeEndToEnd, InspectRefusesWhatIsNoPatch) {
  struct Row {
    std::string name;
    std::string content;
    std::string reason;
  };
  std::string damaged = PatchWriter().move(0, 10, 5).end().finish();
  damaged[16 + 5] = 0;  // still well formed: a Move of another source
  std::string cutShort = PatchWriter().move(0, 10, 5).finish();  // no End
  std::string unknown = PatchWriter().raw("\x07").end().finish();
  const std::vector<Row> rows = {
      {"no patch at all", "just some text, long enough to hold a trailer", "not a patch"},
      {"stream without End", cutShort, "cut short"},
      {"unknown command", unknown, "unknown command 07"},
      {"version 2.0.1", PatchWriter(2, 0, 1).end().finish(), "unsupported patch version 2.0.1"},
      {"version 2.0.0 without its preamble", PatchWriter(2, 0, 0).end().finish(), "preamble is cut short"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(dir_.file("p"), row.content);
    ProgramResult result = runProgram(SELFPATCH_MAKE, {"inspect", dir_.file("p")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(dir_.file("p")), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(row.reason), std::string::npos) << result.err;
  }
}

TEST_F(MakeEndToEnd, UsageAndFileErrors) {
  writeFile(dir_.file("old"), "old");
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string errContains;
  };
  const std::string missing = dir_.file("missing");
  const std::vector<Row> rows = {
      {{}, 2, "expected OLD and NEW"},
      {{dir_.file("old"), dir_.file("old")}, 2, "no output file"},
      {{dir_.file("old"), dir_.file("old"), "-o"}, 2, "needs a value"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"inspect"}, 2, "inspect takes one file"},
      {{missing, dir_.file("old"), "-o", dir_.file("x")}, 1, "cannot read " + missing + ": No such file"},
      {{dir_.file("old"), dir_.file("old"), "-o", dir_.file("x"), "--stub", missing}, 1, "cannot read " + missing},
      {{dir_.file("old"), dir_.file("old"), "-o", dir_.file("no/such/dir/x")}, 1, "cannot create " + dir_.file("no/such/dir/x")},
      {{"inspect", missing}, 1, "cannot read " + missing + ": No such file"},
      {{"inspect", dir_.path()}, 1, "cannot read " + dir_.path() + ": Is a directory"},
      {{dir_.file("old"), dir_.file("old"), "-o", dir_.file("old")}, 1, "refusing to write " + dir_.file("old")},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProgramResult result = runProgram(SELFPATCH_MAKE, row.args);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_NE(result.err.find(row.errContains), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fileExists(dir_.file("x")));
  EXPECT_EQ(readFile(dir_.file("old")), "old");  // an input is never replaced by the output
  ProgramResult help = runProgram(SELFPATCH_MAKE, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: selfpatch-make", 0), 0u);
}

// What the maker appends to and what it replaces: a stub must be a selfpatch program of
// the kind the output's name asks for (*.exe: Windows), unless -f lets the other kind
// through; an existing output is replaced only with -f; a default stub that is missing
// is named with the way to get one. Each row starts from the same files; a row that makes
// the update is checked by its summary line against the sizes of what it wrote.
TEST_F(MakeEndToEnd, StubsAndExistingOutputsAreRefusedUnlessFitOrForced) {
  const std::string a = pattern(64 * kKiB);
  const std::string b = moveBlock(a, 0, 4 * kKiB, 40 * kKiB);
  writeFile(dir_.file("old"), a);
  writeFile(dir_.file("new"), b);
  writeFile(dir_.file("text"), "a text file, no program at all\n");
  // A Windows program as the maker tells it: "MZ" first, and the marker somewhere.
  writeFile(dir_.file("windows.exe"), "MZ" + std::string(200, '\0') + SELFPATCH_STUB_MARKER_HEAD SELFPATCH_STUB_MARKER_TAIL +
                                          std::string(100, '\0'));
  // The maker alone in a folder: no stub beside it.
  ASSERT_EQ(mkdir(dir_.file("lone").c_str(), 0755), 0);
  writeFile(dir_.file("lone/selfpatch-make"), readFile(SELFPATCH_MAKE));
  ASSERT_EQ(chmod(dir_.file("lone/selfpatch-make").c_str(), 0755), 0);
  const std::string earlier = "an earlier update, kept unless -f";

  struct Row {
    std::string name;
    std::vector<std::string> args;  // after OLD and NEW
    std::string out;                // the output the row writes to
    std::string stub;               // what the output must start with when made; empty: refused
    std::string err;
    std::string maker = SELFPATCH_MAKE;
    std::string newPath = "new";
  };
  const std::string lone = dir_.file("lone/selfpatch-make");
  const std::string notSelfpatch = ": it is not a selfpatch program\n";
  const std::string program = SELFPATCH_PROGRAM;
  const std::string windows = dir_.file("windows.exe");
  const std::string update = dir_.file("update"), updateExe = dir_.file("update.EXE");
  const std::string existing = dir_.file("existing");
  const std::vector<Row> rows = {
      {"a text file as the stub", {"--stub", dir_.file("text")}, update, "", "refusing to use " + dir_.file("text") + notSelfpatch},
      {"another program as the stub", {"--stub", "/bin/ls"}, update, "", "refusing to use /bin/ls" + notSelfpatch},
      {"the maker as the stub", {"--stub", SELFPATCH_MAKE}, update, "", "refusing to use " SELFPATCH_MAKE + notSelfpatch},
      {"-f lets no other program through", {"-f", "--stub", "/bin/ls"}, update, "", "refusing to use /bin/ls" + notSelfpatch},
      {"a Windows stub for an output without .exe", {"--stub", windows}, update, "",
       "refusing to use " + windows + " for " + update + ": it is a Windows program (PE), and an output whose name does not "
       "end in .exe needs a Linux program (ELF); give -f to use it anyway\n"},
      {"the same with -f", {"--stub", windows, "-f"}, update, readFile(windows), ""},
      {"a Linux stub for an output named .EXE", {"--stub", program}, updateExe, "",
       "refusing to use " + program + " for " + updateExe + ": it is a Linux program (ELF), and an output whose name ends in "
       ".exe needs a Windows program (PE); give -f to use it anyway\n"},
      {"the same with --force", {"--force", "--stub", program}, updateExe, stub_, ""},
      {"an existing output", {}, existing, "", "refusing to write " + existing + ": it exists (give -f to replace it)\n"},
      {"an existing output with -f", {"-f"}, existing, stub_, ""},
      {"no selfpatch beside the maker", {}, update, "",
       "cannot find the selfpatch program " + dir_.file("lone/selfpatch") +
           " beside the maker: build the selfpatch program beside it, or name a selfpatch program with --stub FILE\n",
       lone},
      {"no selfpatch.exe beside the maker", {}, updateExe, "",
       "cannot find the Windows program " + dir_.file("lone/selfpatch.exe") +
           " beside the maker: build it with the mingw-w64 cross build (cmake/mingw-w64-x86_64.cmake) and put it there, or "
           "name a selfpatch program with --stub FILE\n",
       lone},
      {"a stub given to the lone maker", {"--stub", program}, update, stub_, "", lone},
      {"equal inputs are made, with a warning", {}, update, stub_,
       "warning: " + dir_.file("old") + " and " + dir_.file("old") + " are equal: the update changes nothing\n",
       SELFPATCH_MAKE, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(update.c_str());
    std::remove(updateExe.c_str());
    writeFile(existing, earlier);
    std::vector<std::string> args = {dir_.file("old"), dir_.file(row.newPath), "-o", row.out};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ProgramResult result = runProgram(row.maker, args);
    EXPECT_EQ(result.err, row.err);
    const bool made = !row.stub.empty();
    EXPECT_EQ(result.exitCode, made ? 0 : 1);
    const std::string written = fileExists(row.out) ? readFile(row.out) : "";
    if (!made) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(written, row.out == existing ? earlier : "") << "the output was touched";
      EXPECT_EQ(fileExists(row.out), row.out == existing);
      continue;
    }
    ASSERT_GT(written.size(), row.stub.size());
    EXPECT_EQ(written.substr(0, row.stub.size()), row.stub);
    const size_t newSize = readFile(dir_.file(row.newPath)).size();
    const size_t patch = written.size() - row.stub.size();
    char share[32];
    std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(patch) / static_cast<double>(newSize));
    EXPECT_EQ(result.out, "made " + row.out + ": patch " + withCommas(patch) + " bytes, " + share + " of NEW (" +
                              withCommas(newSize) + " bytes); program " + withCommas(row.stub.size()) + " bytes\n");
  }
  EXPECT_EQ(joined(strayFiles(dir_.path(), {"old", "new", "text", "windows.exe", "lone", "existing", "update"})), "");
}

TEST_F(MakeEndToEnd, OutputThatIsNoRegularFileIsLeftAlone) {
  writeFile(dir_.file("old"), pattern(8 * kKiB));
  writeFile(dir_.file("new"), pattern(8 * kKiB, 2));
  writeFile(dir_.file("victim"), "a file the link points to");
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0755), 0);
  struct Row {
    std::string out;
    std::string reason;
    unsigned type;  // S_IFMT bits the path must still have
  };
  const std::vector<Row> rows = {
      {"/dev/null", "it exists and is not a regular file", S_IFCHR},
      {dir_.file("link"), "it is a symbolic link", S_IFLNK},
      {dir_.file("folder"), "it is a folder", S_IFDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    ProgramResult result = runProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "-o", row.out});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("refusing to write " + row.out + ": " + row.reason, 0), 0u) << result.err;
    struct stat st;
    ASSERT_EQ(lstat(row.out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, row.type);
  }
  EXPECT_EQ(readFile(dir_.file("victim")), "a file the link points to");
  EXPECT_EQ(joined(strayFiles(dir_.path(), {"old", "new", "victim", "link", "folder"})), "");
}

// An input that is no regular file is refused at once, by name, with what to give
// instead: as OLD, as NEW and as the file of inspect. A FIFO made the open wait for a
// writer forever; each run here is killed after 10 s, so that a wait fails the row.
TEST_F(MakeEndToEnd, InputThatIsNoRegularFileIsRefusedAtOnce) {
  writeFile(dir_.file("file"), pattern(8 * kKiB));
  const std::string fifo = dir_.file("fifo"), folder = dir_.file("folder");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  struct Input {
    std::string path;
    std::string what;  // what the line says it is
    unsigned type;     // S_IFMT bits the path must still have
  };
  const Input inputs[] = {
      {fifo, "not a regular file", S_IFIFO},
      {"/dev/null", "not a regular file", S_IFCHR},
      {folder, "Is a directory, not a regular file", S_IFDIR},
  };
  const std::string file = dir_.file("file"), out = dir_.file("out");
  for (const Input& input : inputs) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> uses = {
        {"OLD", {input.path, file, "-o", out}},
        {"NEW", {file, input.path, "-o", out}},
        {"inspect", {"inspect", input.path}},
    };
    for (const auto& [use, arguments] : uses) {
      SCOPED_TRACE(input.path + " as " + use);
      ProgramResult result = runUntilKilled(SELFPATCH_MAKE, arguments, KillPoint{std::chrono::seconds(10), "", 0});
      EXPECT_EQ(result.signal, 0) << "still waiting after 10 s";
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.err, "cannot read " + input.path + ": " + input.what +
                                "; give the path of a regular file, not of a folder, device, pipe or socket\n");
      EXPECT_EQ(result.out, "");
      struct stat st;
      ASSERT_EQ(lstat(input.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, input.type);
      EXPECT_EQ(joined(strayFiles(dir_.path(), {"file", "fifo", "folder"})), "");
    }
  }
}

TEST_F(MakeEndToEnd, TemporaryFilesOfOtherRunsAreNeitherUsedNorRemoved) {
  const std::string a = pattern(64 * kKiB);
  writeFile(dir_.file("victim"), "untouched");
  writeFile(dir_.file("out.partial"), "another run's output");
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file(".out.selfpatch-XXXXXX").c_str()), 0);
  const std::vector<std::string> others = {"out.partial", ".out.selfpatch-XXXXXX", "victim"};
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "a run that fails" : "a run that succeeds");
    writeFile(dir_.file("old"), a);
    writeFile(dir_.file("new"), moveBlock(a, 0, 4 * kKiB, 40 * kKiB));
    std::vector<std::string> args = {dir_.file("old"), dir_.file("new"), "-o", dir_.file("out")};
    if (fails) args.insert(args.end(), {"--stub", dir_.file("missing")});
    ProgramResult result = runProgram(SELFPATCH_MAKE, args);
    EXPECT_EQ(result.exitCode, fails ? 1 : 0) << result.err;
    EXPECT_EQ(readFile(dir_.file("out.partial")), "another run's output");
    EXPECT_EQ(readFile(dir_.file("victim")), "untouched");
    std::vector<std::string> keep = {"old", "new", "out"};
    keep.insert(keep.end(), others.begin(), others.end());
    EXPECT_EQ(joined(strayFiles(dir_.path(), keep)), "");
    EXPECT_EQ(fileExists(dir_.file("out")), !fails);
  }
}

TEST_F(MakeEndToEnd, OutputIsDurableWithTheModeItsKindNeeds) {
  const std::string a = pattern(64 * kKiB);
  writeFile(dir_.file("old"), a);
  writeFile(dir_.file("new"), moveBlock(a, 0, 4 * kKiB, 40 * kKiB));
  struct Row {
    std::vector<std::string> extra;
    mode_t mode;  // before the umask
  };
  mode_t mask = umask(022);
  for (const Row& row : std::vector<Row>{{{}, 0755}, {{"--patch-only"}, 0644}}) {
    SCOPED_TRACE(row.extra.empty() ? "patched executable" : "bare patch");
    std::vector<std::string> args = {dir_.file("old"), dir_.file("new"), "-f", "--output=" + dir_.file("out")};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    ProgramResult result = runProgram(SELFPATCH_MAKE, args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    struct stat st;
    ASSERT_EQ(stat(dir_.file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
  }
  umask(mask);
}

// A file size limit makes every write past it fail the way a full disk does (the maker
// ignores SIGXFSZ); a tiny file system would need a mount, which a test cannot count on.
// Memory that cannot be had, wherever the maker asks for it, ends the run with a line
// that says so, exit code 1 and no file left. An address space limit of 80 MiB lets the
// maker map its 16 MiB inputs and start, and fails it on the index or the suffix array.
TEST_F(MakeEndToEnd, OutOfMemoryFailsClearlyAndLeavesNothing) {
#if defined(SELFPATCH_ADDRESS_SANITIZER)
  GTEST_SKIP() << "an address space limit cannot work under AddressSanitizer";
#endif
  const std::string a = pattern(16 * kMiB);
  writeFile(dir_.file("old"), a);
  writeFile(dir_.file("new"), shiftedWithSparseChanges(a, 100, 4 * kKiB));
  struct Row {
    int mebibytes;
    const char* what;
  };
  const Row rows[] = {
      {50, "no room for the stack of the thread that watches the inputs' pages"},
      {80, "no room for the index of OLD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string temporary = dir_.file("tmp");
    ASSERT_TRUE(std::filesystem::create_directories(temporary));
    ProgramResult result = runProgram(
        "/usr/bin/env", {"TMPDIR=" + temporary, "/usr/bin/prlimit", "--as=" + std::to_string(row.mebibytes << 20),
                         SELFPATCH_MAKE, dir_.file("old"), dir_.file("new"), "-o", dir_.file("out")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("not enough memory to make the patch; close other programs and make it again"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(joined(strayFiles(dir_.path(), {"old", "new", "tmp"})), "");
    EXPECT_EQ(joined(strayFiles(temporary, {})), "");
    std::filesystem::remove_all(temporary);
  }
}

// Limits that leave the maker without something it can do without: the patch is still
// made, and applies.
TEST_F(MakeEndToEnd, MakesThePatchUnderLimitsItCanWorkWithin) {
#if defined(SELFPATCH_ADDRESS_SANITIZER)
  GTEST_SKIP() << "an address space limit cannot work under AddressSanitizer";
#endif
  struct Row {
    const char* name;
    size_t size;                     // of OLD
    std::vector<std::string> limits;  // prlimit's
    std::string err;                  // what the maker says, with OLD for "OLD"
  };
  const Row rows[] = {
      // Room for the inputs, the block index and the encoder, not for 4 bytes per byte
      // of OLD: the other covers make the patch.
      {"no room for the suffix array", 16 * kMiB, {"--as=" + std::to_string(100 << 20)},
       "note: not enough memory to sort OLD; the patch is made without that search\n"},
      // Each new thread asks for a stack as large as the limit allows the main one, which
      // no address space of that size leaves room for; the main thread's own grows only
      // as it is used. The replay then runs without a thread of its own.
      {"no thread to be had", 300 * kKiB,
       {"--stack=" + std::to_string(1ll << 30), "--as=" + std::to_string(700 << 20)}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string a = pattern(row.size);
    writeFile(dir_.file("old"), a);
    writeFile(dir_.file("new"), shiftedWithSparseChanges(a, 100, 4 * kKiB));
    std::vector<std::string> args = row.limits;
    for (const std::string& arg : {std::string(SELFPATCH_MAKE), dir_.file("old"), dir_.file("new"),
                                   std::string("-f"), std::string("-o"), dir_.file("out")}) {
      args.push_back(arg);
    }
    ProgramResult result = runProgram("/usr/bin/prlimit", args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string err = row.err;
    if (size_t at = err.find("OLD"); at != std::string::npos) err.replace(at, 3, dir_.file("old"));
    EXPECT_EQ(result.err, err);
    const std::string target = dir_.file("target");
    writeFile(target, a);
    EXPECT_EQ(runProgram(dir_.file("out"), {target}).exitCode, 0);
    EXPECT_TRUE(readFile(target) == readFile(dir_.file("new")));
    EXPECT_EQ(joined(strayFiles(dir_.path(), {"old", "new", "out", "target"})), "");
  }
}

TEST_F(MakeEndToEnd, FullOutputFolderFailsAndLeavesNothing) {
  // Sizes follow the stub's, which a sanitizer build makes several times larger.
  const size_t room = stub_.size() + 64 * kKiB;
  const std::string a = pattern(room + 192 * kKiB);
  struct Row {
    std::string name;
    std::string newContent;
    size_t limit;        // bytes per file
    std::string failed;  // the start of the line that tells which write failed
  };
  std::string oneByteChanged = a;
  oneByteChanged[1000] ^= 1;
  const std::string temporary = std::filesystem::temp_directory_path().string();
  const std::vector<Row> rows = {
      // The commands are spooled before the output is begun, so a NEW found nowhere in
      // OLD fills the spool first.
      {"the spooled commands", pattern(a.size(), 7), 16 * kKiB, "cannot write the scratch file in " + temporary},
      {"the output", oneByteChanged, 16 * kKiB, "cannot write " + dir_.file(".out.selfpatch-")},
      // A short patch (the zeros are one Fill) fits, but a copy of OLD does not.
      {"the replay's scratch copy", a + std::string(64 * kKiB, '\0'), room,
       "cannot write " + dir_.file(".out.selfpatch-replay-")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(dir_.file("old"), a);
    writeFile(dir_.file("new"), row.newContent);
    ProgramResult result = runProgram("/usr/bin/prlimit", {"--fsize=" + std::to_string(row.limit), SELFPATCH_MAKE,
                                                           dir_.file("old"), dir_.file("new"), "-o", dir_.file("out")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind(row.failed, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(": File too large\n"), std::string::npos) << result.err;
    EXPECT_EQ(joined(strayFiles(dir_.path(), {"old", "new"})), "");
  }
}

// The maker's progress lines, read from the terminal it runs on (it draws them only on a
// terminal): each step's first line follows the end of the step before.
class StepWatch {
 public:
  explicit StepWatch(int terminal) : terminal_(terminal) {}
  // Reads until `step` has begun `times` times, or false after 20 s without news.
  bool waitFor(const std::string& step, int times) {
    while (begun(step) < times) {
      if (!readSome(20000)) return false;
    }
    return true;
  }
  // Reads what the terminal still holds once the program can write no more.
  void drain() {
    while (readSome(100)) {
    }
  }
  int begun(const std::string& step) const {
    int count = 0;
    for (size_t at = shown_.find("\n\r" + step + " "); at != std::string::npos;
         at = shown_.find("\n\r" + step + " ", at + 1)) {
      ++count;
    }
    return count;
  }
  // The step whose line came last.
  std::string current() const {
    size_t at = shown_.rfind("\n\r");
    if (at == std::string::npos) return "";
    return shown_.substr(at + 2, shown_.find(' ', at) - at - 2);
  }

 private:
  bool readSome(int milliseconds) {
    pollfd p{terminal_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return false;
    char buffer[4096];
    ssize_t got = read(terminal_, buffer, sizeof buffer);
    if (got <= 0) return false;
    shown_.append(buffer, static_cast<size_t>(got));
    return true;
  }
  int terminal_;
  std::string shown_ = "\n";  // as if a step had ended before the first
};

// A stop in any step of the run leaves nothing: not beside OUT (its temporary file, the
// patch of the other kind of fix-ups, the replay's copy and journal), not in the
// temporary folder (the spooled commands of each way of covering NEW). Each row makes
// its step last a while: a large input for the passes over it, scattered changes for
// the encoder, bytes found nowhere in OLD for the matcher and LZMA. Indexing and
// matching, which begin again for each way of covering NEW, are caught the second time,
// with the first way's spools there. A new step is one more row.
TEST_F(MakeEndToEnd, StoppedInAnyStepLeavesNothingBehind) {
  struct Row {
    std::string step;
    int time;         // which time the step begins
    int signal;
    size_t oldSize;
    size_t stride;    // NEW is OLD shifted, with a byte changed every `stride` bytes
    size_t fresh;     // and then this many bytes of its own
    size_t beside;    // temporary files beside OUT at the stop, at least
  };
  const std::vector<Row> rows = {
      {"hashing", 1, SIGTERM, 32 * kMiB, 4 * kKiB, 0, 0},
      {"indexing", 2, SIGTERM, 16 * kMiB, 4 * kKiB, 0, 0},
      {"matching", 2, SIGTERM, 8 * kMiB, 4 * kKiB, kMiB, 0},
      {"sorting", 1, SIGTERM, 16 * kMiB, 4 * kKiB, 0, 0},
      {"encoding", 1, SIGTERM, 8 * kMiB, 8, 0, 0},
      {"estimating", 2, SIGINT, 8 * kMiB, 8, 0, 0},
      {"compressing", 1, SIGINT, 4 * kMiB, 4 * kKiB, kMiB, 1},
      {"replaying", 1, SIGINT, 8 * kMiB, 4 * kKiB, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step + " (" + strsignal(row.signal) + ")");
    // A folder of the row's own, so that what one row leaves does not fail the next.
    const std::string folder = dir_.file(row.step), temporary = folder + "/tmp";
    ASSERT_TRUE(std::filesystem::create_directories(temporary));
    const std::string a = pattern(row.oldSize);
    writeFile(folder + "/old", a);
    writeFile(folder + "/new", shiftedWithSparseChanges(a, 1000, row.stride) + pattern(row.fresh, 5));
    // The steps are the same in every format; 2.0 hashes with SHA-256, slow enough for
    // the stop to be caught in its hashing on a loaded machine (XXH3 hashes 32 MiB in
    // a few milliseconds, and the stop came after the step had begun again).
    RunningProgram maker = startOnTerminal(
        SELFPATCH_MAKE, {folder + "/old", folder + "/new", "--format", "2.0", "-o", folder + "/out"},
        {"TMPDIR=" + temporary});
    StepWatch steps(maker.out);
    bool reached = steps.waitFor(row.step, row.time);
    kill(maker.pid, SIGSTOP);
    int status = 0;
    EXPECT_EQ(waitpid(maker.pid, &status, WUNTRACED), maker.pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    steps.drain();
    // Caught in the step, not past it.
    EXPECT_TRUE(reached);
    EXPECT_EQ(steps.current(), row.step);
    EXPECT_EQ(steps.begun(row.step), row.time);
    EXPECT_GE(strayFiles(folder, {"old", "new", "tmp"}).size(), row.beside);
    kill(maker.pid, row.signal);
    kill(maker.pid, SIGCONT);
    ProgramResult result = finishProgram(maker);
    EXPECT_EQ(result.signal, row.signal) << result.out;
    EXPECT_EQ(joined(strayFiles(folder, {"old", "new", "tmp"})), "");
    EXPECT_EQ(joined(strayFiles(temporary, {})), "");
  }
}

// Every signal whose default action ends a process, sent while OUT's temporary file is
// there: the maker dies of that very signal, and leaves nothing beside OUT nor in the
// temporary folder. SIGKILL is not a row: no process can act on it. The run is held
// where it cannot finish: OLD and NEW are equal, so that it warns of that before it puts
// OUT in place, on a standard error that is a pipe already full, whose write waits. The
// signal goes once the temporary file has bytes: it is in the maker's table by then.
// Then the warning through a pipe nobody reads: SIGPIPE, which the maker raises itself.
TEST_F(MakeEndToEnd, EverySignalThatEndsTheRunLeavesNothingBehind) {
  const std::string a = pattern(64 * kKiB);
  writeFile(dir_.file("old"), a);
  writeFile(dir_.file("new"), a);
  const std::string temporary = dir_.file("tmp");
  ASSERT_TRUE(std::filesystem::create_directories(temporary));
  const std::vector<std::string> arguments = {"TMPDIR=" + temporary, SELFPATCH_MAKE, dir_.file("old"), dir_.file("new"),
                                              "-o", dir_.file("out")};
  auto leftBehind = [&] { return joined(strayFiles(dir_.path(), {"old", "new", "tmp"})) + joined(strayFiles(temporary, {})); };
  // OUT's temporary file, once it has bytes.
  auto temporaryWritten = [&] {
    for (const std::string& name : strayFiles(dir_.path(), {"old", "new", "tmp"})) {
      struct stat st;
      if (name.rfind(".out.selfpatch-", 0) == 0 && stat(dir_.file(name).c_str(), &st) == 0 && st.st_size > 0) return true;
    }
    return false;
  };
  std::vector<int> signals = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                              SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
                              SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (int signal : signals) {
    SCOPED_TRACE(std::string("signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")");
    int full[2];
    ASSERT_EQ(pipe2(full, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(full[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (write(full[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0);  // the maker's write waits for room
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A crash's signal would leave a core file otherwise.
      rlimit noCore{0, 0};
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (setrlimit(RLIMIT_CORE, &noCore) != 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
          dup2(full[1], 2) < 0) {
        _exit(126);
      }
      std::vector<char*> argv = {const_cast<char*>("env")};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv("/usr/bin/env", argv.data());
      _exit(127);
    }
    close(full[1]);
    bool written = false;
    for (int wait = 0; wait < 20000 && !(written = temporaryWritten()); ++wait) usleep(1000);
    EXPECT_TRUE(written) << "the run never wrote OUT's temporary file";
    kill(pid, signal);
    // A signal the maker took no notice of would leave it waiting: it is killed then.
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 20000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++wait) usleep(1000);
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the maker went on after the signal";
    }
    close(full[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(leftBehind(), "");
    // What a failed row left must not pass for the next row's temporary file.
    for (const std::string& name : strayFiles(dir_.path(), {"old", "new", "tmp"})) std::remove(dir_.file(name).c_str());
  }
  SCOPED_TRACE("the warning written to a pipe nobody reads");
  RunningProgram maker = startProgram("/usr/bin/env", arguments, {}, {Stream::Usual, Stream::Usual, Stream::Unread});
  ProgramResult result = finishProgram(maker);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(leftBehind(), "");
}

TEST_F(MakeEndToEnd, OldChangedWhileBeingReadFailsClearly) {
  const std::string a = pattern(4 * kMiB);
  struct Row {
    std::string name;
    std::string oldMeanwhile;
    std::string reason;
  };
  std::string rewritten = a;
  rewritten[kMiB] ^= 1;
  const std::vector<Row> rows = {
      {"truncated", a.substr(0, 64 * kKiB), "the file was cut short while it was being read"},
      {"rewritten in place", rewritten, "the file changed while it was being read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(dir_.file("old"), a);
    writeFile(dir_.file("new"), moveBlock(a, 0, kMiB, 2 * kMiB));
    // The maker opens OLD, then NEW: when NEW is opened, OLD is already measured and mapped.
    FileWatch watch(dir_.file("new"), IN_OPEN);
    RunningProgram maker = startProgram(SELFPATCH_MAKE, {dir_.file("old"), dir_.file("new"), "-o", dir_.file("out")});
    std::string name;
    ASSERT_TRUE(watch.next(name));
    kill(maker.pid, SIGSTOP);
    // The same file changed in place, as another program writing it would.
    {
      FILE* old = fopen(dir_.file("old").c_str(), "r+");
      ASSERT_NE(old, nullptr);
      ASSERT_EQ(fwrite(row.oldMeanwhile.data(), 1, row.oldMeanwhile.size(), old), row.oldMeanwhile.size());
      ASSERT_EQ(ftruncate(fileno(old), static_cast<off_t>(row.oldMeanwhile.size())), 0);
      fclose(old);
    }
    kill(maker.pid, SIGCONT);
    ProgramResult result = finishProgram(maker);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "cannot read " + dir_.file("old") + ": " + row.reason + "\n");
    EXPECT_EQ(joined(strayFiles(dir_.path(), {"old", "new"})), "");
  }
}

}  // namespace
