// Runs the Windows program under Wine on target files, each row a copy of it with a
// patch appended, and reads its outcome box with the box watcher, as a user would see it.
// Wine is prepared by windows/wine_prefix.sh (the null display driver, so that message
// boxes are real windows without a display).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cctype>
#include <set>

#include "tests/apply_rows.h"
#include "tools/patch_writer.h"
#include "tests/end_to_end.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

// Console lines reach standard output in text mode: each newline as CR LF.
const std::string kCrLf = "\r\n";
const std::string kDoneBox = "caption=\ntext=\xE5\xAE\x8C\xE6\x88\x90\nbuttons=1\n";    // 完成
const std::string kFailedBox = "caption=\ntext=\xE5\xA4\xB1\xE8\xB4\xA5\nbuttons=1\n";  // 失败
// A Chinese file name, 目标 ("target"), in UTF-8.
const std::string kChineseName = "\xE7\x9B\xAE\xE6\xA0\x87.bin";

// Runs a Windows program with the environment Wine needs here: the prefix comes from the
// test's environment; a UTF-8 locale lets arguments outside ASCII through.
RunningProgram startUnderWine(const std::string& program, std::vector<std::string> arguments,
                              const Streams& streams = {}) {
  arguments.insert(arguments.begin(), program);
  return startProgram(WINE_PROGRAM, arguments, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "WINEDEBUG=-all"}, streams);
}

// How a Linux path looks to a Windows program under Wine: drive Z: is the root.
std::string windowsPath(const std::string& path, char separator) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', separator);
  return out;
}

// Placeholders, besides {target} (the target's path with forward slashes): in arguments
// {wintarget}, the target's path with backslashes; in the output {dir}, the target's
// folder as Windows names it, and {exe}, the program's path as it reports it.
using Row = EndToEndRow;

std::vector<Row> rows() {
  const std::string hello = "hello world";
  const std::string big = pattern(3 * kMiB);
  const std::string twoLines = kCrLf + kCrLf;
  // The system's reason after a failed open, in Wine's words.
  const std::string notFound = "ERROR: File not found" + twoLines;
  std::vector<Row> r;
  r.push_back({"applies the patch", hello, PatchWriter().write(false, 0, "J").end().finish(), 0, "",
               "Jello world"});
  r.push_back({"already patched", "version two",
               PatchWriter().check(0, "version two").write(false, 8, "two").end().finish(), 0,
               "ERROR: {target} was already patched" + twoLines, "version two"});
  r.push_back({"refused version", hello, PatchWriter(1, 0, 1).write(false, 0, "J").end().finish(), 1,
               "ERROR: not support patch file version 1.0.1" + twoLines, hello});
  r.push_back({"unknown command", hello, PatchWriter().write(false, 0, "J").raw("\x05").end().finish(), 1,
               "ERROR: unknown patch command 05" + twoLines, hello});
  r.push_back({"not a patch: the program reports its own path with forward slashes", hello,
               zeros(8), 1, "ERROR: not support patch file {exe}" + twoLines, hello});
  // Not the file the patch was made for: the change is undone and the user told.
  r.push_back({"wrong original restored", "howdy world",
               PatchWriter().check(0, "Jello world!").write(false, 0, "J").write(false, 11, "!").end().finish(), 1,
               "ERROR: {target} does not match the patched state" + twoLines +
                   "ERROR: {target} was restored to its original content" + twoLines,
               "howdy world"});
  r.push_back({"missing target", "", PatchWriter().end().finish(), 1,
               "ERROR: open file {target} failed" + twoLines + notFound, ""});
  r.back().createTarget = false;
  r.push_back({"no argument", hello, PatchWriter().write(false, 0, "J").end().finish(), 1, kUsageLine + twoLines, hello});
  r.back().args = {};
  r.push_back({"two arguments", hello, PatchWriter().write(false, 0, "J").end().finish(), 1, kUsageLine + twoLines,
               hello});
  r.back().args = {"{target}", "{target}"};
  r.push_back({"Windows path with backslashes", hello, PatchWriter().write(false, 0, "J").end().finish(), 0, "",
               "Jello world"});
  r.back().args = {"{wintarget}"};
  r.push_back({"missing target named with backslashes", "", PatchWriter().end().finish(), 1,
               "ERROR: open file {wintarget} failed" + twoLines + notFound, ""});
  r.back().args = {"{wintarget}"};
  r.back().createTarget = false;
  r.push_back({"Chinese target name", hello, PatchWriter().write(false, 0, "J").end().finish(), 0, "",
               "Jello world"});
  r.back().args = {"{wintarget}"};
  r.back().targetName = kChineseName;
  // The console's code page here is Windows-1252, which has no Chinese characters.
  r.push_back({"Chinese target name in a console line", "version two",
               PatchWriter().check(0, "version two").end().finish(), 0,
               "ERROR: {dir}\\??.bin was already patched" + twoLines, "version two"});
  r.back().args = {"{wintarget}"};
  r.back().targetName = kChineseName;
  // Moves both ways across chunk boundaries, a fill past the end, a cut and a write
  // past the end: the file operations of the Windows runtime. The check of the whole
  // result hashes megabytes with the system's SHA-256 before and after.
  {
    std::string after = moved(moved(big, 0, 5, 2 * kMiB + 3), kMiB + 7, 1, kMiB);
    after = with(after, 3 * kMiB + 10, std::string(20, '\xEE')).substr(0, 3 * kMiB + 20);
    after = with(after, 3 * kMiB + 32, "R");  // 2 bytes past where the fill ended
    r.push_back({"moves, fills and resizes megabytes", big,
                 PatchWriter()
                     .check(0, after)
                     .move(0, 5, 2 * kMiB + 3)
                     .move(kMiB + 7, 1, kMiB)
                     .fill(3 * kMiB + 10, 20, 0xEE)
                     .resize(3 * kMiB + 20)
                     .write(true, 2, "R")
                     .end()
                     .finish(),
                 0, "", after});
    // The compressed version: LZMA decoding, Adds and the whole-file precondition.
    const std::string commands = PatchWriter()
                                     .move(0, 5, 2 * kMiB + 3)
                                     .writeWithOpcode(addOpcodeFor(shortestWriteOpcode(false, 3 * kMiB - 300, 300)),
                                                      3 * kMiB - 300, std::string(300, '\x01'))
                                     .resize(3 * kMiB + 20)
                                     .end()
                                     .takeStream();
    std::string compressedAfter = moved(big, 0, 5, 2 * kMiB + 3);
    for (size_t i = 3 * kMiB - 300; i < 3 * kMiB; ++i) compressedAfter[i] = static_cast<char>(compressedAfter[i] + 1);
    compressedAfter.resize(3 * kMiB + 20);
    const std::string patch = compressedPatchFor(big, compressedAfter, commands);
    r.push_back({"2.0: moves and adds megabytes", big, patch, 0, "", compressedAfter});
    r.push_back({"2.0: neither the original nor the patched file", hello, patch, 1,
                 "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it "
                 "was" + twoLines + "ERROR: this update is for a file of " + std::to_string(big.size()) + " bytes; run it on that version of the file" +
                     twoLines,
                 hello});
    std::string damaged = patch;
    damaged[damaged.size() - 20] = static_cast<char>(damaged[damaged.size() - 20] ^ 0x10);
    r.push_back({"2.0: damaged compressed stream", big, damaged, 1, "ERROR: damaged patch file {exe}" + twoLines, big});
  }
  // What is no regular file is refused by name: a folder, and a device.
  const std::string notRegular =
      " is not a regular file; give the path of the file to patch, not of a folder, device, pipe or socket" + twoLines;
  r.push_back({"a folder as the target", "", PatchWriter().write(false, 0, "J").end().finish(), 1,
               "ERROR: {dir}" + notRegular, ""});
  r.back().args = {"{dir}"};
  r.back().createTarget = false;
  r.push_back({"the null device as the target", "", PatchWriter().write(false, 0, "J").end().finish(), 1,
               "ERROR: NUL" + notRegular, ""});
  r.back().args = {"NUL"};
  r.back().createTarget = false;
  return r;
}

TEST(WindowsProgramUnderWine, Table) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string exe = dir.file("patched.exe");
    const std::string target = dir.file(row.targetName);
    ASSERT_TRUE(prepareRow(row, SELFPATCH_WINDOWS_PROGRAM, exe, target));

    const Substitutions values = {
        {"{wintarget}", windowsPath(target, '\\')},
        {"{target}", target},
        {"{dir}", windowsPath(dir.path(), '\\')},
        {"{exe}", windowsPath(exe, '/')},
    };
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(substitute(a, values));

    RunningProgram program = startUnderWine(exe, args);
    ProgramResult box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "20"}, {"WINEDEBUG=-all"});
    ProgramResult result = finishProgram(program);

    EXPECT_EQ(box.exitCode, 0) << "no outcome box was shown";
    EXPECT_EQ(box.out, row.exitCode == 0 ? kDoneBox : kFailedBox);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, substitute(row.out, values));
    expectTargetAfter(row, target);
  }
}

// The back end's operations for the journal: creation, removal, the lock, identity,
// free space and reasons, checked by a Windows program of their own.
// What the person who runs an update is told in each situation they can meet, line for
// line, with the box and the exit code, on Windows as on Linux.
TEST(WindowsProgramUnderWine, WhatTheUserIsToldInEachSituation) {
  const std::vector<Situation> rows = situations({kCrLf, "File not found", "Access denied"});
  for (const Situation& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string folder = dir.file("files"), exe = dir.file("update.exe"), target = folder + "/target.bin";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Row made{row.name, row.before, row.patch, row.exitCode, row.out, row.after};
    made.createTarget = row.args != std::vector<std::string>{"{missing}"};
    ASSERT_TRUE(prepareRow(made, SELFPATCH_WINDOWS_PROGRAM, exe, target));
    const std::string locked = row.setup == Setup::ReadOnlyFile ? target : folder;
    RunningProgram holder;
    if (row.setup == Setup::Held) {
      holder = startUnderWine(FILE_HOLDER_PROGRAM, {windowsPath(target, '\\')});
      bool held = false;
      for (int i = 0; i < 2000 && !held; ++i) {
        held = fileExists(target + ".held");
        if (!held) usleep(5000);
      }
      ASSERT_TRUE(held) << "the file holder did not take the file";
    } else if (row.setup != Setup::None && std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0) {
      // Root writes where permissions forbid it; only immutable files refuse it.
      std::printf("row \"%s\" skipped: this file system cannot make a file immutable\n", row.name);
      continue;
    }
    const Substitutions values = {{"{target}", windowsPath(target, '\\')},
                                  {"{folder}", windowsPath(folder, '\\')},
                                  {"{missing}", windowsPath(folder + "/missing.bin", '\\')}};
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(substitute(a, values));
    RunningProgram program = startUnderWine(exe, args);
    ProgramResult box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "20"}, {"WINEDEBUG=-all"});
    ProgramResult result = finishProgram(program);
    if (row.setup == Setup::Held) {
      writeFile(target + ".release", "");
      finishProgram(holder);
      std::remove((target + ".held").c_str());
      std::remove((target + ".release").c_str());
    } else if (row.setup != Setup::None) {
      std::system(("chattr -i '" + locked + "'").c_str());
    }
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, substitute(row.out, values));
    EXPECT_EQ(box.out, "caption=" + row.caption + (row.exitCode == 0 ? kDoneBox : kFailedBox).substr(8));
    if (made.createTarget) {
      EXPECT_EQ(readFile(target), row.after);
    }
    EXPECT_EQ(joined(strayFiles(folder, {"target.bin"})), "");
  }
}

// Started without standard output, or with it a pipe nobody reads, the program's lines go
// nowhere: never into the target, which the system may open in the stream's place.
TEST(WindowsProgramUnderWine, OutputThatCannotBeWrittenChangesNothingElse) {
  const std::vector<Situation> rows = situations({kCrLf, "File not found", "Access denied"});
  for (const Situation& row : rows) {
    if (row.setup != Setup::None || row.args != std::vector<std::string>{"{target}"}) continue;
    for (Stream out : {Stream::Closed, Stream::Unread}) {
      SCOPED_TRACE(std::string(row.name) + (out == Stream::Closed ? ", output closed" : ", output unread"));
      TempDir dir;
      const std::string exe = dir.file("update.exe"), target = dir.file("target.bin");
      Row made{row.name, row.before, row.patch, row.exitCode, row.out, row.after};
      ASSERT_TRUE(prepareRow(made, SELFPATCH_WINDOWS_PROGRAM, exe, target));
      RunningProgram program = startUnderWine(exe, {windowsPath(target, '\\')}, {Stream::Usual, out, Stream::Usual});
      ProgramResult box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "20"}, {"WINEDEBUG=-all"});
      ProgramResult result = finishProgram(program);
      EXPECT_EQ(box.out, "caption=" + row.caption + (row.exitCode == 0 ? kDoneBox : kFailedBox).substr(8));
      EXPECT_EQ(result.exitCode, row.exitCode);
      EXPECT_EQ(readFile(target), row.after);
      EXPECT_EQ(joined(strayFiles(dir.path(), {"update.exe", "target.bin"})), "");
    }
  }
}

// What a terminal that Wine draws its console on shows: Wine moves the cursor over
// blanks and hides it while it writes, in escape sequences, and ends lines with CR LF.
std::string terminalText(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1B' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t end = i + 2;
      while (end < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[end]))) ++end;
      if (end < raw.size() && raw[end] == 'C') text.append(end == i + 2 ? 1 : std::stoul(raw.substr(i + 2, end - i - 2)), ' ');
      i = end;
    } else if (raw[i] == '\x1B' && i + 1 < raw.size() && raw[i + 1] == ']') {
      i = std::min(raw.find('\a', i), raw.size());  // a window title
    } else if (raw[i] != '\r') {
      text.push_back(raw[i]);
    }
  }
  return text;
}

// On a console every character of a line shows as itself, whatever the console's code
// page lacks; redirected, the same line is the locale's bytes (the table's rows).
TEST(WindowsConsoleUnderWine, ANonAsciiPathShowsAsItself) {
  TempDir dir;
  const std::string exe = dir.file("patched.exe"), target = dir.file(kChineseName);
  Row row{"already patched", "version two", PatchWriter().check(0, "version two").end().finish(), 0, "", "version two"};
  ASSERT_TRUE(prepareRow(row, SELFPATCH_WINDOWS_PROGRAM, exe, target));
  RunningProgram program = startOnTerminal(WINE_PROGRAM, {exe, windowsPath(target, '\\')},
                                           {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "WINEDEBUG=-all"});
  ProgramResult box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "20"}, {"WINEDEBUG=-all"});
  ProgramResult result = finishProgram(program);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(box.out, kDoneBox);
  const std::string shown = terminalText(result.out);
  EXPECT_NE(shown.find("ERROR: " + windowsPath(target, '\\') + " was already patched\n"), std::string::npos)
      << shown;
}

TEST(WindowsFileOpsUnderWine, HoldAsTheyPromise) {
  TempDir dir;
  RunningProgram check = startUnderWine(FILE_OPS_CHECK_PROGRAM, {windowsPath(dir.path(), '\\')});
  ProgramResult r = finishProgram(check);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A run that is still working on the file while a second one starts, and the same run
// killed: the second is refused, and the next run finishes what the killed one began.
class WindowsJournalUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.file("patched.exe");
    target_ = dir_.file("target.bin");
    original_ = pattern(40 * kMiB);
    // Shifting 40 MiB by a few bytes runs in many batches, each made durable.
    patched_ = moved(original_, 0, 3, 40 * kMiB - 3);
    ASSERT_TRUE(writePatchedExecutable(SELFPATCH_WINDOWS_PROGRAM,
                                       PatchWriter().check(0, patched_).move(0, 3, 40 * kMiB - 3).end().finish(), exe_));
    writeFile(target_, original_);
  }

  // Waits until the running program has begun to change the file: its journal exists.
  bool journalAppears() const {
    for (int i = 0; i < 6000; ++i) {
      if (fileExists(target_ + ".selfpatch-journal")) return true;
      usleep(5000);
    }
    return false;
  }

  ProgramResult runWithBox(std::string& box) {
    RunningProgram program = startUnderWine(exe_, {windowsPath(target_, '\\')});
    box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "60"}, {"WINEDEBUG=-all"}).out;
    return finishProgram(program);
  }

  TempDir dir_;
  std::string exe_, target_, original_, patched_;
};

TEST_F(WindowsJournalUnderWine, ASecondRunIsRefusedWhileTheFirstWorks) {
  RunningProgram first = startUnderWine(exe_, {windowsPath(target_, '\\')});
  ASSERT_TRUE(journalAppears());
  RunningProgram second = startUnderWine(exe_, {windowsPath(target_, '\\')});
  // Each run shows its box; the watcher takes them as they come.
  std::multiset<std::string> boxes;
  for (int i = 0; i < 2; ++i) boxes.insert(runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "120"}, {"WINEDEBUG=-all"}).out);
  ProgramResult refused = finishProgram(second);
  ProgramResult done = finishProgram(first);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "ERROR: " + windowsPath(target_, '\\') + " is in use by another process" + kCrLf + kCrLf +
                             "ERROR: close the program that uses " + windowsPath(target_, '\\') +
                             ", then run the update again" + kCrLf + kCrLf);
  EXPECT_EQ(done.exitCode, 0) << done.out;
  EXPECT_EQ(boxes, (std::multiset<std::string>{kDoneBox, kFailedBox}));
  EXPECT_TRUE(readFile(target_) == patched_);
}

TEST_F(WindowsJournalUnderWine, AKilledRunIsFinishedByTheNext) {
  RunningProgram first = startUnderWine(exe_, {windowsPath(target_, '\\')});
  ASSERT_TRUE(journalAppears());
  usleep(100000);
  kill(first.pid, SIGKILL);
  finishProgram(first);
  std::string box;
  ProgramResult next = runWithBox(box);
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_EQ(box, kDoneBox);
  EXPECT_TRUE(readFile(target_) == patched_);
  EXPECT_FALSE(fileExists(target_ + ".selfpatch-journal"));
}

// A shipper signs the program after the patch is appended (osslsigncode, with a
// throwaway certificate): the signature verifies, and the program applies its patch,
// signed once or twice, signed again, or with the signature removed; a forged
// certificate-table entry makes it refuse, the file untouched.
class WindowsSignedProgramUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.file("target.bin");
    cert_ = dir_.file("cert.pem");
    key_ = dir_.file("key.pem");
    ProgramResult made = runProgram(OPENSSL_PROGRAM, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out",
                                                cert_, "-subj", "/CN=selfpatch test", "-days", "2"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }

  // The program with the patch appended, as the maker makes it (padded to a multiple of
  // 8 bytes) or by hand (not padded), at `exe`.
  void appendPatch(const std::string& exe, bool padded) {
    std::string patch = PatchWriter().write(false, 0, "J").end().finish();
    const size_t program = readFile(SELFPATCH_WINDOWS_PROGRAM).size();
    if (padded) patch += std::string((8 - (program + patch.size()) % 8) % 8, '\0');
    ASSERT_TRUE(writePatchedExecutable(SELFPATCH_WINDOWS_PROGRAM, patch, exe));
    if (!padded) {
      ASSERT_NE(readFile(exe).size() % 8, 0u) << "the row needs a program the signing tool pads";
    }
  }

  ProgramResult osslsigncode(std::vector<std::string> arguments) {
    return runProgram(OSSLSIGNCODE_PROGRAM, arguments);
  }

  void sign(const std::string& in, const std::string& out, bool nest = false) {
    std::vector<std::string> a = {"sign", "-certs", cert_, "-key", key_, "-in", in, "-out", out};
    if (nest) a.insert(a.begin() + 1, "-nest");
    ProgramResult r = osslsigncode(a);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ProgramResult verified = osslsigncode({"verify", "-CAfile", cert_, out});
    ASSERT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  }

  // Runs `exe` on a fresh target: the outcome box, and what the run printed.
  ProgramResult apply(const std::string& exe, std::string& box) {
    writeFile(target_, "hello world");
    RunningProgram program = startUnderWine(exe, {windowsPath(target_, '\\')});
    box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "20"}, {"WINEDEBUG=-all"}).out;
    return finishProgram(program);
  }

  // The offset of the certificate-table entry in the PE optional header's directory.
  static size_t certificateEntry(const std::string& exe) {
    const auto* b = reinterpret_cast<const uint8_t*>(exe.data());
    const size_t pe = b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | static_cast<size_t>(b[0x3F]) << 24;
    const size_t optional = pe + 4 + 20;
    const bool plus = (b[optional] | b[optional + 1] << 8) == 0x20B;
    return optional + (plus ? 112 : 96) + 8 * 4;
  }

  TempDir dir_;
  std::string target_, cert_, key_;
};

TEST_F(WindowsSignedProgramUnderWine, AppliesSignedAgainOrUnsigned) {
  const std::string plain = dir_.file("plain.exe"), padded = dir_.file("padded.exe");
  appendPatch(plain, false);
  appendPatch(padded, true);
  const std::string signedPlain = dir_.file("signed-plain.exe"), signedPadded = dir_.file("signed-padded.exe");
  sign(plain, signedPlain);
  sign(padded, signedPadded);
  const std::string nested = dir_.file("nested.exe"), again = dir_.file("again.exe"), removed = dir_.file("removed.exe");
  sign(signedPlain, nested, true);
  sign(signedPadded, again);
  ProgramResult r = osslsigncode({"remove-signature", "-in", signedPlain, "-out", removed});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const std::string& exe : {signedPlain, signedPadded, nested, again, removed}) {
    SCOPED_TRACE(exe);
    std::string box;
    ProgramResult result = apply(exe, box);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box, kDoneBox);
    EXPECT_EQ(readFile(target_), "Jello world");
  }
}

TEST_F(WindowsSignedProgramUnderWine, AForgedCertificateEntryIsNoPatch) {
  const std::string plain = dir_.file("plain.exe"), signedExe = dir_.file("signed.exe");
  appendPatch(plain, true);
  sign(plain, signedExe);
  const std::string good = readFile(signedExe);
  const size_t entry = certificateEntry(good);
  auto load32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const uint8_t*>(good.data() + at);
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  };
  const uint32_t offset = load32(entry), size = load32(entry + 4);
  ASSERT_EQ(static_cast<size_t>(offset) + size, good.size()) << "the signing tool put its table elsewhere";
  struct Forgery {
    const char* what;
    uint32_t offset, size;
  } forgeries[] = {
      {"offset past the end", offset + 8, size},
      {"overlapping the patch", offset - 8, size + 8},
      {"size overflowing", 0xFFFFFFF8u, size},
  };
  const std::string forged = dir_.file("forged.exe");
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    std::string bytes = good;
    for (int i = 0; i < 4; ++i) {
      bytes[entry + i] = static_cast<char>(f.offset >> (8 * i));
      bytes[entry + 4 + i] = static_cast<char>(f.size >> (8 * i));
    }
    writeFile(forged, bytes);
    std::string box;
    ProgramResult result = apply(forged, box);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "ERROR: not support patch file " + windowsPath(forged, '/') + kCrLf + kCrLf);
    EXPECT_EQ(box, kFailedBox);
    EXPECT_EQ(readFile(target_), "hello world");
  }
}

}  // namespace
