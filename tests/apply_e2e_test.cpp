// Runs the built program on target files, each row a copy of it with a patch appended.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "tools/patch_writer.h"
#include "tests/apply_rows.h"
#include "tests/end_to_end.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

// The strings are spelled as UTF-8 bytes, so the comparison with stderr does not depend on how the
// compiler reads this source.
const std::string kDoneBox = "\xE5\xAE\x8C\xE6\x88\x90\n";    // 完成
const std::string kFailedBox = "\xE5\xA4\xB1\xE8\xB4\xA5\n";  // 失败

TEST(ApplyEndToEnd, Table) {
  const std::string program = readFile(SELFPATCH_PROGRAM);
  ASSERT_FALSE(program.empty());
  for (const Row& row : applyRows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string exe = dir.file("patched");
    const std::string target = dir.file(row.targetName);
    ASSERT_TRUE(prepareRow(row, SELFPATCH_PROGRAM, exe, target));

    const Substitutions values = {{"{target}", target}, {"{exe}", exe}};
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(substitute(a, values));
    // A locale whose character set is UTF-8, as a user's would be.
    ProgramResult result = runProgram(exe, args, {"LC_ALL=C.UTF-8"});

    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, substitute(row.out, values));
    EXPECT_EQ(result.err, (row.caption.empty() ? "" : row.caption + ": ") + (row.exitCode == 0 ? kDoneBox : kFailedBox));
    expectTargetAfter(row, target);
  }
}

TEST(ApplyEndToEnd, RunningTwiceReportsAlreadyPatched) {
  TempDir dir;
  const std::string exe = dir.file("patched");
  const std::string target = dir.file("t");
  writeFile(target, "version one");
  // The Check expects "version two" and finds "version one", so the first run writes "two" at 8,
  // just after "version ". The second run finds the Check matching and changes nothing.
  ASSERT_TRUE(writePatchedExecutable(
      SELFPATCH_PROGRAM, PatchWriter().check(0, "version two").write(false, 8, "two").end().finish(), exe));
  ProgramResult first = runProgram(exe, {target});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "");
  ProgramResult second = runProgram(exe, {target});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "ERROR: " + target + " was already patched\n\n");
  EXPECT_EQ(readFile(target), "version two");
}

// A long apply shows how far it has come on a terminal, in one line rewritten in place
// and wiped before the outcome; redirected output never gets it.
TEST(ApplyEndToEnd, ALongApplyShowsItsProgressOnATerminalOnly) {
  const std::string original = pattern(24 * kMiB);
  const std::string patched = original.substr(0, 5) + original;
  EndToEndRow row{"long", original,
                  compressedPatchFor(original, patched, PatchWriter().move(0, 5, original.size()).end().takeStream()), 0,
                  "", patched};
  TempDir dir;
  const std::string exe = dir.file("patched"), target = dir.file("target.bin");
  ASSERT_TRUE(prepareRow(row, SELFPATCH_PROGRAM, exe, target));
  RunningProgram running = startOnTerminal(exe, {target}, {"LC_ALL=C.UTF-8"});
  ProgramResult shown = finishProgram(running);
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_TRUE(readFile(target) == patched);
  // What the terminal got, told apart: the progress line's states, then its wipe.
  const std::string wipe = "\r               \r";
  std::vector<int> percents;
  std::string rest = shown.out;
  for (size_t at; (at = rest.find("\rpatching: ")) != std::string::npos;) {
    size_t end = rest.find('%', at);
    ASSERT_NE(end, std::string::npos) << shown.out;
    percents.push_back(std::stoi(rest.substr(at + 11, end - at - 11)));
    rest.erase(at, end + 1 - at);
  }
  ASSERT_FALSE(percents.empty()) << shown.out;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()) && percents.back() <= 100 && percents.back() >= 90)
      << shown.out;
  // Wiped once, at the end, before the outcome (the terminal ends lines with CR LF).
  EXPECT_EQ(rest, wipe + "\xE5\xAE\x8C\xE6\x88\x90\r\n");

  writeFile(target, original);
  ProgramResult redirected = runProgram(exe, {target}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(redirected.exitCode, 0);
  EXPECT_EQ(redirected.out, "");
  EXPECT_EQ(redirected.err, kDoneBox);
  EXPECT_TRUE(readFile(target) == patched);
}

// What the person who runs an update is told in each situation they can meet, line for
// line, with the box and the exit code.
TEST(ApplyEndToEnd, WhatTheUserIsToldInEachSituation) {
  // Root may write where permissions forbid it, but not to what is immutable.
  const bool root = geteuid() == 0;
  const std::vector<Situation> rows = situations({"\n", "No such file or directory", std::strerror(root ? EPERM : EACCES)});
  for (const Situation& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string folder = dir.file("files"), exe = dir.file("update"), target = folder + "/target.bin";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EndToEndRow made{row.name, row.before, row.patch, row.exitCode, row.out, row.after};
    made.createTarget = row.args != std::vector<std::string>{"{missing}"};
    ASSERT_TRUE(prepareRow(made, SELFPATCH_PROGRAM, exe, target));
    const std::string locked = row.setup == Setup::ReadOnlyFile ? target : folder;
    platform::FileHandle held = platform::kNoFile;
    if (row.setup == Setup::Held) {
      held = platform::systemFileOps().open(toWidePath(target), platform::FileAccess::ReadWrite);
      ASSERT_TRUE(held != platform::kNoFile && platform::systemFileOps().lock(held));
    } else if (row.setup != Setup::None) {
      const std::string command = root ? "chattr +i '" + locked + "' 2>/dev/null" : "chmod a-w '" + locked + "'";
      if (std::system(command.c_str()) != 0) {
        // As the journal's own test of it: a file system without immutable files
        // cannot show this row to root.
        if (root) {
          std::printf("row \"%s\" skipped: this file system cannot make a file immutable\n", row.name);
        } else {
          ADD_FAILURE() << "cannot make " << locked << " read-only (" << command << ")";
        }
        continue;
      }
    }
    const Substitutions values = {{"{target}", target}, {"{folder}", folder}, {"{missing}", folder + "/missing.bin"}};
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(substitute(a, values));
    ProgramResult result = runProgram(exe, args, {"LC_ALL=C.UTF-8"});
    if (held != platform::kNoFile) platform::systemFileOps().close(held);
    if (row.setup == Setup::ReadOnlyFile || row.setup == Setup::ReadOnlyFolder) {
      std::system((root ? "chattr -i '" + locked + "'" : "chmod u+w '" + locked + "'").c_str());
    }
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, substitute(row.out, values));
    EXPECT_EQ(result.err, (row.caption.empty() ? "" : row.caption + ": ") + (row.exitCode == 0 ? kDoneBox : kFailedBox));
    if (made.createTarget) {
      EXPECT_EQ(readFile(target), row.after);
    }
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  }
}

// A target that is no regular file is refused by name before anything is opened for
// writing, and no journal is made: a FIFO opened as a file waited for a writer, and a
// device or a socket got the system's "Invalid argument".
TEST(ApplyEndToEnd, ATargetThatIsNoRegularFileIsRefused) {
  TempDir dir;
  const std::string exe = dir.file("update"), folder = dir.file("folder"), fifo = dir.file("fifo");
  ASSERT_TRUE(writePatchedExecutable(SELFPATCH_PROGRAM, PatchWriter().write(false, 0, "x").end().finish(), exe));
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::vector<std::string> targets = {fifo, "/dev/null", folder};
  // A UNIX socket where the system lets one be bound in the temporary folder.
  const std::string socketPath = dir.file("socket");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (listener >= 0 && socketPath.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) targets.push_back(socketPath);
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    ProgramResult result = runProgram(exe, {target}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "ERROR: " + target +
                              " is not a regular file; give the path of the file to patch, not of a folder, device, "
                              "pipe or socket\n\n");
    EXPECT_EQ(result.err, kFailedBox);
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  if (listener >= 0) close(listener);
  EXPECT_EQ(joined(strayFiles(dir.path(), {"update", "folder", "fifo", "socket"})), "");
  EXPECT_EQ(joined(strayFiles(folder, {})), "");
}

}  // namespace
