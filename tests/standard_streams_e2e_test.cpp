// The program started without a standard stream (`update FILE >&-`), or with its output
// going to a pipe that nobody reads (`update FILE | head`), in each situation a user
// meets: the file must end exactly as with the streams there, and the exit code tell the
// same outcome. A target opened in a closed stream's place would take the program's own
// lines; a write to the pipe would end the run midway.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/patch_applier.h"
#include "tests/apply_rows.h"
#include "tests/crash_sim.h"
#include "tests/end_to_end.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/patch_writer.h"

namespace {

const std::string kDoneBox = "\xE5\xAE\x8C\xE6\x88\x90\n";    // 完成
const std::string kFailedBox = "\xE5\xA4\xB1\xE8\xB4\xA5\n";  // 失败

// A situation of the user's table, or the one an interrupted run leaves.
struct StreamRow {
  std::string name;
  std::string before, patch;
  std::vector<std::string> args;
  int exitCode;
  std::string out, after, caption;
  bool interrupted = false;  // a run was cut off amid its changes, its journal left beside the file
};

// Applies the patch that `exe` carries to `target` in this process, cut off right after
// its first write to the target: the file is then half patched, with its journal.
void interruptRun(const std::string& exe, const std::string& target) {
  const ApplyLines silent = {[](const Failure&, const std::wstring&, const RunNames&) {}, [](Note, const RunNames&) {}};
  auto apply = [&] {
    PatchApplier applier(CrashRecorder::files(), silent);
    applier.setTargetPath(toWidePath(target));
    applier.setPatchSourcePath(toWidePath(exe));
    return applier.apply();
  };
  const std::string before = readFile(target);
  size_t firstWrite = 0;
  {
    CrashRecorder recorder;
    ASSERT_TRUE(apply());
    const std::vector<FileOperation>& log = recorder.operations();
    while (firstWrite < log.size() &&
           !(log[firstWrite].kind == FileOperation::Kind::Write && log[firstWrite].path == target)) {
      ++firstWrite;
    }
    ASSERT_LT(firstWrite, log.size());
  }
  writeFile(target, before);
  CrashRecorder recorder(static_cast<int>(firstWrite + 1));
  ASSERT_FALSE(apply());
  ASSERT_TRUE(fileExists(target + ".selfpatch-journal"));
}

std::vector<StreamRow> rows() {
  std::vector<StreamRow> r;
  // Those of the table that need nothing set up around the file.
  for (const Situation& s : situations({"\n", "No such file or directory", std::strerror(EACCES)})) {
    if (s.setup == Setup::None) r.push_back({s.name, s.before, s.patch, s.args, s.exitCode, s.out, s.after, s.caption});
  }
  // Moved up by a byte in chunks from the end: after the first chunk's write the file
  // is neither the original nor patched.
  const std::string original = pattern(2 * kMiB + 5000);
  const std::string patched = moved(original, 0, 1, original.size());
  r.push_back({"after an interrupted run", original,
               compressedPatchFor(original, patched, PatchWriter().move(0, 1, original.size()).end().takeStream()),
               {"{target}"}, 0,
               "ERROR: {target} was left half patched by an interrupted run; finishing that run\n\n", patched, "",
               true});
  return r;
}

TEST(StandardStreams, AClosedStreamOrUnreadOutputChangesNothingButTheLinesSeen) {
  const struct {
    const char* name;
    Streams streams;
  } setups[] = {
      {"input closed", {Stream::Closed, Stream::Usual, Stream::Usual}},
      {"output closed", {Stream::Usual, Stream::Closed, Stream::Usual}},
      {"error closed", {Stream::Usual, Stream::Usual, Stream::Closed}},
      {"all three closed", {Stream::Closed, Stream::Closed, Stream::Closed}},
      {"output unread", {Stream::Usual, Stream::Unread, Stream::Usual}},
      {"error unread", {Stream::Usual, Stream::Usual, Stream::Unread}},
  };
  for (const StreamRow& row : rows()) {
    for (const auto& setup : setups) {
      SCOPED_TRACE(row.name + ", " + setup.name);
      TempDir dir;
      const std::string folder = dir.file("files"), exe = dir.file("update"), target = folder + "/target.bin";
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      EndToEndRow made{row.name, row.before, row.patch, row.exitCode, row.out, row.after};
      made.createTarget = row.args != std::vector<std::string>{"{missing}"};
      ASSERT_TRUE(prepareRow(made, SELFPATCH_PROGRAM, exe, target));
      if (row.interrupted) {
        interruptRun(exe, target);
        ASSERT_TRUE(readFile(target) != row.before && readFile(target) != row.after);
      }
      const Substitutions values = {{"{target}", target}, {"{missing}", folder + "/missing.bin"}};
      std::vector<std::string> args;
      for (const std::string& a : row.args) args.push_back(substitute(a, values));

      ProgramResult result = runProgram(exe, args, {"LC_ALL=C.UTF-8"}, setup.streams);

      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exitCode, row.exitCode);
      EXPECT_EQ(result.out, setup.streams[1] == Stream::Usual ? substitute(row.out, values) : "");
      const std::string box = (row.caption.empty() ? "" : row.caption + ": ") + (row.exitCode == 0 ? kDoneBox : kFailedBox);
      EXPECT_EQ(result.err, setup.streams[2] == Stream::Usual ? box : "");
      expectTargetAfter(made, target);
      EXPECT_EQ(joined(strayFiles(folder, {"target.bin"})), "");
    }
  }
}

}  // namespace
