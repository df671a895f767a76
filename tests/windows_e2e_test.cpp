// Runs the Windows program under Wine on target files, each row a copy of it with a
// patch appended, and reads its outcome box with the box watcher, as a user would see it.
// Wine is prepared by windows/wine_prefix.sh (the null display driver, so that message
// boxes are real windows without a display).

#include <gtest/gtest.h>

#include <algorithm>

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
RunningProgram startUnderWine(const std::string& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  return startProgram(WINE_PROGRAM, arguments, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "WINEDEBUG=-all"});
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
  }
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
TEST(WindowsFileOpsUnderWine, HoldAsTheyPromise) {
  TempDir dir;
  RunningProgram check = startUnderWine(FILE_OPS_CHECK_PROGRAM, {windowsPath(dir.path(), '\\')});
  ProgramResult r = finishProgram(check);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
