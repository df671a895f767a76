// Runs the Windows maker under Wine as a shipper on Windows would: it makes an update from
// two files, and the update it made, run under Wine on a copy of OLD, makes it NEW. Wine
// is prepared by windows/wine_prefix.sh, as for the program's own tests.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

const std::string kCrLf = "\r\n";
const std::string kDone = "\xE5\xAE\x8C\xE6\x88\x90";  // 完成
// 旧 ("old"), 新 ("new"), 更新 ("update") and 目标 ("target"), in UTF-8.
const std::string kOldName = "\xE6\x97\xA7.bin";
const std::string kNewName = "\xE6\x96\xB0.bin";
const std::string kUpdate = "\xE6\x9B\xB4\xE6\x96\xB0";
const std::string kTargetName = "\xE7\x9B\xAE\xE6\xA0\x87.bin";

// A UTF-8 locale lets arguments outside ASCII through to the program.
RunningProgram startUnderWine(const std::string& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  return startProgram(WINE_PROGRAM, arguments, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "WINEDEBUG=-all"});
}

// How a Linux path looks to a Windows program under Wine: drive Z: is the root.
std::string windowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// A new build of a program (tests/test_bytes.h).
constexpr auto newBuild = &shiftedWithSparseChanges;

struct Row {
  std::string name;
  std::string oldContent;
  std::string newContent;
  std::vector<std::string> args;  // after OLD, NEW and -o OUT; {dir} is the folder
  std::string out;                // the output's name
  bool outExists = false;         // an earlier file is at OUT before the run
  std::string err;                // the maker's standard error; empty when it makes OUT
  bool apply = true;              // run what was made on a copy of OLD
};

TEST(WindowsMakerUnderWine, MakesUpdatesThatTurnOldIntoNew) {
  const std::string stub = readFile(SELFPATCH_WINDOWS_BUILD "/selfpatch.exe");
  const std::string a = pattern(300 * 1024);
  const std::string big = pattern(15 * kMiB, 3);
  const std::string earlier = "an earlier update";
  TempDir dir;
  writeFile(dir.file("linux-stub"), readFile(SELFPATCH_PROGRAM));
  const std::string exe = windowsPath(dir.file(kUpdate + ".exe"));
  const std::vector<Row> rows = {
      {"names outside ASCII, an update named .exe", a, newBuild(a, 5000, 64), {}, kUpdate + ".exe", false, ""},
      {"format 1.0", a, newBuild(a, 70000, 512), {"--format", "1.0"}, kUpdate + ".exe", false, ""},
      // Together over the size below which the inputs' pages stay resident: the mapped
      // pieces are released from the working set as the passes go.
      {"inputs of 15 MiB each", big, newBuild(big, 3 * kMiB, 4096), {}, kUpdate + ".exe", false, ""},
      {"equal inputs", a, a, {}, kUpdate + ".exe",
       false, "warning: " + windowsPath(dir.file(kOldName)) + " and " + windowsPath(dir.file(kNewName)) +
                  " are equal: the update changes nothing" + kCrLf},
      {"an output without .exe is a Windows program here too", a, newBuild(a, 100, 64), {}, kUpdate, false, "", false},
      {"an existing output", a, newBuild(a, 100, 64), {}, kUpdate + ".exe", true,
       "refusing to write " + exe + ": it exists (give -f to replace it)" + kCrLf},
      {"an existing output with -f", a, newBuild(a, 100, 64), {"-f"}, kUpdate + ".exe", true, ""},
      {"a Linux stub for an .exe", a, newBuild(a, 100, 64), {"--stub", windowsPath(dir.file("linux-stub"))},
       kUpdate + ".exe", false,
       "refusing to use " + windowsPath(dir.file("linux-stub")) + " for " + exe +
           ": it is a Linux program (ELF), and an output whose name ends in .exe needs a Windows program (PE); give -f "
           "to use it anyway" + kCrLf},
      {"the maker as the stub", a, newBuild(a, 100, 64), {"--stub", SELFPATCH_WINDOWS_BUILD "/selfpatch-make.exe"},
       kUpdate + ".exe", false,
       "refusing to use " SELFPATCH_WINDOWS_BUILD "/selfpatch-make.exe: it is not a selfpatch program" + kCrLf},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir.file(row.out), target = dir.file(kTargetName);
    for (const std::string& name : {kUpdate, kUpdate + ".exe", kTargetName}) std::remove(dir.file(name).c_str());
    if (row.outExists) writeFile(out, earlier);
    writeFile(dir.file(kOldName), row.oldContent);
    writeFile(dir.file(kNewName), row.newContent);
    std::vector<std::string> args = {windowsPath(dir.file(kOldName)), windowsPath(dir.file(kNewName)), "-o",
                                     windowsPath(out)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunningProgram maker = startUnderWine(SELFPATCH_WINDOWS_BUILD "/selfpatch-make.exe", args);
    ProgramResult made = finishProgram(maker);
    const bool makes = row.err.empty() || row.err.rfind("warning: ", 0) == 0;
    EXPECT_EQ(made.err, row.err);
    EXPECT_EQ(made.exitCode, makes ? 0 : 1);
    if (!makes) {
      EXPECT_EQ(made.out, "");
      EXPECT_EQ(fileExists(out), row.outExists);
      if (row.outExists) {
        EXPECT_EQ(readFile(out), earlier) << "the existing output was touched";
      }
      continue;
    }
    const std::string written = readFile(out);
    ASSERT_GT(written.size(), stub.size());
    EXPECT_TRUE(written.compare(0, stub.size(), stub) == 0) << "the update does not start with selfpatch.exe";
    const size_t patch = written.size() - stub.size();
    char share[32];
    std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(patch) / static_cast<double>(row.newContent.size()));
    EXPECT_EQ(made.out, "made " + windowsPath(out) + ": patch " + withCommas(patch) + " bytes, " + share + " of NEW (" +
                            withCommas(row.newContent.size()) + " bytes); program " + withCommas(stub.size()) + " bytes" +
                            kCrLf);
    EXPECT_EQ(joined(strayFiles(dir.path(), {kOldName, kNewName, row.out, "linux-stub"})), "");
    if (!row.apply) continue;

    writeFile(target, row.oldContent);
    RunningProgram update = startUnderWine(out, {windowsPath(target)});
    ProgramResult box = runProgram(WINE_PROGRAM, {BOX_WATCHER_PROGRAM, "60"}, {"WINEDEBUG=-all"});
    ProgramResult applied = finishProgram(update);
    EXPECT_EQ(applied.exitCode, 0) << applied.out;
    EXPECT_NE(box.out.find("text=" + kDone + "\n"), std::string::npos) << box.out;
    EXPECT_TRUE(readFile(target) == row.newContent) << "the update did not make the copy of OLD equal NEW";
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  }
}

// A shipper's machine needs nothing but Windows to run the maker: the runtime is linked
// in, and what it imports comes with every Windows (the list of windows/check_executable.sh).
TEST(WindowsMaker, ImportsOnlyDllsOfWindows) {
  ProgramResult headers = runProgram(OBJDUMP_PROGRAM, {"-p", SELFPATCH_WINDOWS_BUILD "/selfpatch-make.exe"});
  ASSERT_EQ(headers.exitCode, 0) << headers.err;
  const std::vector<std::string> system = {"kernel32.dll", "user32.dll", "shell32.dll", "advapi32.dll", "bcrypt.dll",
                                           "msvcrt.dll"};
  int imports = 0;
  for (size_t at = headers.out.find("DLL Name: "); at != std::string::npos; at = headers.out.find("DLL Name: ", at + 1)) {
    std::string dll = headers.out.substr(at + 10, headers.out.find('\n', at) - at - 10);
    std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ++imports;
    EXPECT_TRUE(std::find(system.begin(), system.end(), dll) != system.end() || dll.rfind("api-ms-win-crt-", 0) == 0)
        << "selfpatch-make.exe imports " << dll << ", which is not part of Windows";
  }
  EXPECT_GT(imports, 0) << headers.out;
}

}  // namespace
