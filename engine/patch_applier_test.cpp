// In-process runs of the applier with single system calls made to fail.

#include "engine/patch_applier.h"
#include "shell/console_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "tests/apply_rows.h"
#include "tests/io_faults.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/patch_writer.h"

namespace {

platform::FileHandle targetHandle = platform::kNoFile;

// The target is the first file opened for writing; the journal is created later.
platform::FileHandle openRecordingTarget(const std::wstring& path, platform::FileAccess access) {
  platform::FileHandle h = platform::systemFileOps().open(path, access);
  if (access == platform::FileAccess::ReadWrite && targetHandle == platform::kNoFile) targetHandle = h;
  return h;
}

// Faults strike once: the undoing that follows must get through.
int faultsLeft = 0;

bool failed() {
  platform::setLastFileError(EIO);
  return false;
}

bool strikes(platform::FileHandle h) { return h == targetHandle && faultsLeft > 0 && faultsLeft--; }

bool writeFails(platform::FileHandle h, const void* b, size_t n, int64_t p) {
  return strikes(h) ? failed() : platform::systemFileOps().writeAt(h, b, n, p);
}

// A sync of the target fails, whichever half of a sync in two halves it is.
void syncFails(platform::FileOps& o) {
  o.sync = [](platform::FileHandle h) { return strikes(h) ? failed() : platform::systemFileOps().sync(h); };
  o.finishSync = [](platform::FileHandle h) {
    bool synced = platform::systemFileOps().finishSync(h);
    return strikes(h) ? failed() : synced;
  };
}

struct FaultCase {
  const char* name;
  void (*inject)(platform::FileOps&);
  std::string patch;
  std::string expectedLine;  // the first line; {target} and {source} stand for the paths
  std::string after = "0123456789";  // the target afterwards: a failure undoes the change
};

class ApplierFaults : public ::testing::Test {
 protected:
  // The system's table, but for the target's handle being noted as it is opened.
  static platform::FileOps recordingTarget() {
    targetHandle = platform::kNoFile;
    platform::FileOps files = platform::systemFileOps();
    files.open = openRecordingTarget;
    return files;
  }
};

TEST_F(ApplierFaults, EveryFailureIsReportedAndNeverSuccess) {
  const std::string writes = PatchWriter().write(false, 1, "abc").end().finish();
  FaultCase cases[] = {
      {"write fails", [](platform::FileOps& o) { o.writeAt = writeFails; }, writes, "ERROR: write file {target} failed\n\n"},
      {"buffered write fails when a move reads", [](platform::FileOps& o) { o.writeAt = writeFails; },
       PatchWriter().write(false, 1, "abc").move(0, 4, 3).end().finish(), "ERROR: write file {target} failed\n\n"},
      {"sync fails", syncFails, writes, "ERROR: write file {target} failed\n\n"},
      {"length change fails", [](platform::FileOps& o) {
         o.setLength = [](platform::FileHandle h, int64_t n) { return strikes(h) ? failed() : platform::systemFileOps().setLength(h, n); };
       },
       PatchWriter().resize(3).end().finish(), "ERROR: write file {target} failed\n\n"},
      // The change is durable and committed before the target is closed.
      {"close fails", [](platform::FileOps& o) {
         o.close = [](platform::FileHandle h) { return platform::systemFileOps().close(h) && h != targetHandle; };
       },
       writes, "ERROR: write file {target} failed\n\n", "0abc456789"},
      {"target read fails", [](platform::FileOps& o) {
         o.readAt = [](platform::FileHandle h, void* b, size_t n, int64_t p) -> int64_t {
           return h == targetHandle ? (failed(), -1) : platform::systemFileOps().readAt(h, b, n, p);
         };
       },
       PatchWriter().move(0, 4, 3).end().finish(), "ERROR: read file {target} failed\n\n"},
      {"patch source read fails", [](platform::FileOps& o) {
         o.readAt = [](platform::FileHandle h, void* b, size_t n, int64_t p) -> int64_t {
           return h != targetHandle ? (failed(), -1) : platform::systemFileOps().readAt(h, b, n, p);
         };
       },
       writes, "ERROR: read file {source} failed\n\n"},
      {"no memory for a chunk", [](platform::FileOps& o) { o.allocate = [](size_t) -> void* { return nullptr; }; },
       PatchWriter().move(0, 4, 3).end().finish(), "ERROR: not enough memory to patch {target}\n\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.file("target");
    const std::string source = dir.file("source");
    writeFile(target, "0123456789");
    writeFile(source, "host" + c.patch);
    platform::FileOps files = recordingTarget();
    faultsLeft = 1;
    c.inject(files);

    PatchApplier applier(files, consoleLines());
    applier.setTargetPath(toWidePath(target));
    applier.setPatchSourcePath(toWidePath(source));
    ::testing::internal::CaptureStdout();
    bool result = applier.apply();
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(result);
    std::string expected = c.expectedLine;
    expected.replace(expected.find('{'), expected.find('}') - expected.find('{') + 1,
                     expected.find("{target}") != std::string::npos ? target : source);
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
    EXPECT_EQ(readFile(target), c.after);
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  }
}

// Free space as the disk reports it, call by call: short at first, then as the system has it.
int shortCalls = 0;
int freeSpaceCalls = 0;
int64_t shortAtFirst(const std::wstring& path) {
  return ++freeSpaceCalls <= shortCalls ? 0 : platform::systemFileOps().freeSpace(path);
}

TEST_F(ApplierFaults, ADiskTooFullForTheJournalIsToldFirst) {
  // Commands longer than the decoder's ring, so that a compressed patch's run reads
  // them back from a copy.
  const std::string original = "0123456789", written = pattern(LzmaSource::kRingSize + 1000);
  const std::string patched = "0" + written;
  PatchWriter plain, stream;
  const std::string commands = writeLong(stream, 1, written).end().takeStream();
  const std::string refused = "ERROR: not enough disk space to patch {target}: ";
  struct {
    const char* name;
    std::string patch;
    int shortCalls;
    int calls;  // how often the free space is asked for
    std::string expectedLine;  // a prefix of the output; {target} stands for the path
    std::string after;
  } cases[] = {
      {"plain", writeLong(plain, 1, written).end().finish(), 1, 1, refused, original},
      // The copy of its decoded commands is all that made the disk too full: the copy
      // goes, and the run decodes them again.
      {"compressed, short by its decoded commands", compressedPatchFor(original, patched, commands), 1, 2, "", patched},
      {"compressed, short without them too", compressedPatchFor(original, patched, commands), 2, 2, refused, original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, original);
    writeFile(dir.file("source"), "host" + c.patch);
    shortCalls = c.shortCalls;
    freeSpaceCalls = 0;
    platform::FileOps files = recordingTarget();
    files.freeSpace = shortAtFirst;
    PatchApplier applier(files, consoleLines());
    applier.setTargetPath(toWidePath(target));
    applier.setPatchSourcePath(toWidePath(dir.file("source")));
    ::testing::internal::CaptureStdout();
    bool result = applier.apply();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string expected = c.expectedLine;
    if (!expected.empty()) expected.replace(expected.find("{target}"), 8, target);
    EXPECT_EQ(result, expected.empty());
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
    if (expected.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(readFile(target), c.after);
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
    EXPECT_EQ(freeSpaceCalls, c.calls);
  }
}

// What the table says of the disk: its free space, and how much of the target it holds.
int64_t reportedFree = 0;
int64_t reportedAllocation = -1;

TEST_F(ApplierFaults, HolesThePatchFillsAreCountedBeforeAnyChange) {
  // A sparse target reads as zeros where it has holes, which take room once written:
  // the patch writes 256 KiB into a file of 1 MiB.
  const std::string original(kMiB, '\0'), written = pattern(256 * 1024);
  PatchWriter p;
  const std::string patch = writeLong(p, 1000, written).end().finish();
  TempDir dir;
  const std::string target = dir.file("target"), source = dir.file("source");
  writeFile(source, "host" + patch);
  struct Run {
    bool result;
    std::string out;
  };
  auto run = [&](int64_t free, int64_t allocation) {
    writeFile(target, original);
    reportedFree = free;
    reportedAllocation = allocation;
    platform::FileOps files = recordingTarget();
    files.freeSpace = [](const std::wstring&) { return reportedFree; };
    files.allocatedSize = [](platform::FileHandle h) {
      return h == targetHandle ? reportedAllocation : platform::systemFileOps().allocatedSize(h);
    };
    PatchApplier applier(files, consoleLines());
    applier.setTargetPath(toWidePath(target));
    applier.setPatchSourcePath(toWidePath(source));
    ::testing::internal::CaptureStdout();
    Run r{applier.apply(), ""};
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
  };
  const std::string refused = "ERROR: not enough disk space to patch " + target + ": ";
  auto refusal = [&](int64_t needed, int64_t free) {
    return refused + std::to_string(needed) + " bytes needed, " + std::to_string(free) + " free\n\n";
  };
  // What the journal needs, the target having no holes: the figure of a refusal.
  Run none = run(0, kMiB);
  ASSERT_EQ(none.out.rfind(refused, 0), 0u) << none.out;
  const int64_t journal = std::stoll(none.out.substr(refused.size()));
  const int64_t length = kMiB, writes = static_cast<int64_t>(written.size());
  const struct {
    const char* name;
    int64_t allocation;  // as the table reports it
    int64_t holes;       // what the check must add for them
  } cases[] = {
      {"no holes", length, 0},
      {"all of it a hole: as much as the patch writes", 0, writes},
      {"holes smaller than what the patch writes", length - 1000, 1000},
      {"holes larger than what it writes", length - writes - 5000, writes},
      {"more allocated than its length (the file system's own blocks)", length + 8192, 0},
      {"allocation not known", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t needed = journal + c.holes;
    Run told = run(0, c.allocation);
    EXPECT_FALSE(told.result);
    EXPECT_EQ(told.out, refusal(needed, 0));
    Run shortByOne = run(needed - 1, c.allocation);
    EXPECT_FALSE(shortByOne.result);
    EXPECT_EQ(shortByOne.out, refusal(needed, needed - 1));
    EXPECT_TRUE(readFile(target) == original);
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
    Run fits = run(needed, c.allocation);
    EXPECT_TRUE(fits.result) << fits.out;
    EXPECT_EQ(fits.out, "");
    EXPECT_TRUE(readFile(target) == with(original, 1000, written));
  }
}

// From the first write to the target on, every call fails with the reason of the row:
// the change and its undoing alike. The journal is kept, the line says what to do
// before the next run, and that run brings the file to the patched state.
TEST_F(ApplierFaults, AnUndoThatFailsForWantOfSpaceAsksForSpace) {
  const std::string original = pattern(2 * kMiB), patched = moved(original, 0, 1, original.size() - 1);
  TempDir dir;
  const std::string target = dir.file("target"), source = dir.file("source");
  writeFile(source, "host" + compressedPatchFor(original, patched,
                                                PatchWriter().move(0, 1, original.size() - 1).end().takeStream()));
  auto apply = [&] {
    PatchApplier applier(IoFaults::files(), consoleLines());
    applier.setTargetPath(toWidePath(target));
    applier.setPatchSourcePath(toWidePath(source));
    ::testing::internal::CaptureStdout();
    const bool result = applier.apply();
    return std::pair<bool, std::string>{result, ::testing::internal::GetCapturedStdout()};
  };
  // The number of the first write to the target (the first file opened for writing).
  int firstWrite = 0;
  {
    writeFile(target, original);
    IoFaults counted;
    ASSERT_TRUE(apply().first);
    platform::FileHandle file = platform::kNoFile;
    for (size_t i = 0; i < counted.calls().size() && firstWrite == 0; ++i) {
      const IoFaults::Call& call = counted.calls()[i];
      if (call.kind == IoFaults::Kind::Open && call.writable && file == platform::kNoFile) file = call.file;
      if (call.kind == IoFaults::Kind::Write && call.file == file) firstWrite = static_cast<int>(i) + 1;
    }
    ASSERT_GT(firstWrite, 0);
  }
  const std::string again =
      "ERROR: " + target + " could not be restored yet: run this program again to finish restoring it\n\n";
  const std::string freeSpace = "ERROR: " + target + " could not be restored yet for want of disk space: free space on "
                                "the disk that holds " + dir.path() + ", then run this program again to finish "
                                "restoring it\n\n";
  const struct {
    int error;
    std::string line;
  } cases[] = {{ENOSPC, freeSpace}, {EDQUOT, freeSpace}, {EIO, again}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    writeFile(target, original);
    std::pair<bool, std::string> failed;
    {
      IoFaults faults(IoFaults::Mode::FailFrom, firstWrite, c.error);
      failed = apply();
    }
    EXPECT_FALSE(failed.first);
    const std::string& out = failed.second;
    ASSERT_GE(out.size(), c.line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line) << out;
    EXPECT_EQ(out.find("could not be restored yet"), out.rfind("could not be restored yet")) << out;
    EXPECT_NE(out.find("ERROR: " + std::string(std::strerror(c.error)) + "\n\n"), std::string::npos) << out;
    ASSERT_TRUE(fileExists(target + ".selfpatch-journal"));
    std::pair<bool, std::string> next = apply();
    EXPECT_TRUE(next.first) << next.second;
    EXPECT_TRUE(readFile(target) == patched);
    EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  }
}

TEST_F(ApplierFaults, MissingPatchSourceLeavesTheTargetAlone) {
  TempDir dir;
  writeFile(dir.file("target"), "0123");
  PatchApplier applier(platform::systemFileOps(), consoleLines());
  applier.setTargetPath(toWidePath(dir.file("target")));
  applier.setPatchSourcePath(toWidePath(dir.file("missing")));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(applier.apply());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: open file " + dir.file("missing") + " failed\n\nERROR: No such file or directory\n\n");
  EXPECT_EQ(readFile(dir.file("target")), "0123");
}

// Two appliers in one process apply at once, each to its own target: every literal of
// one passes through its own buffer, never the other's. Many Writes make a buffer shared
// between them show: a literal overwritten by the other run before it lands gives a
// result that misses the patched state, which is undone and told as a failure.
TEST_F(ApplierFaults, TwoAppliersApplyAtOnceOnTwoThreads) {
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kLiteral = 2048;
  struct Form {
    const char* name;
    std::string (*patch)(const std::string& original, const std::string& patched);
  } forms[] = {
      {"1.0",
       [](const std::string&, const std::string& patched) {
         PatchWriter writer;
         writer.check(0, patched);
         for (size_t at = 0; at < patched.size(); at += kLiteral) writer.write(false, at, patched.substr(at, kLiteral));
         return writer.end().finish();
       }},
      {"2.0",
       [](const std::string& original, const std::string& patched) {
         PatchWriter writer;
         for (size_t at = 0; at < patched.size(); at += kLiteral) writer.write(false, at, patched.substr(at, kLiteral));
         return compressedPatchFor(original, patched, writer.end().takeStream());
       }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    TempDir dir;
    struct Run {
      std::string target, source, original, patched;
      bool result = false;
    } runs[2];
    for (unsigned i = 0; i < 2; ++i) {
      Run& r = runs[i];
      r.target = dir.file("target" + std::to_string(i));
      r.source = dir.file("source" + std::to_string(i));
      r.original = pattern(kSize, 10 + i);
      r.patched = pattern(kSize, 20 + i);
      writeFile(r.target, r.original);
      writeFile(r.source, "host" + form.patch(r.original, r.patched));
    }
    auto apply = [](Run& r) {
      PatchApplier applier(platform::systemFileOps(), consoleLines());
      applier.setTargetPath(toWidePath(r.target));
      applier.setPatchSourcePath(toWidePath(r.source));
      r.result = applier.apply();
    };
    std::thread other(apply, std::ref(runs[1]));
    apply(runs[0]);
    other.join();
    for (const Run& r : runs) {
      EXPECT_TRUE(r.result) << r.target;
      EXPECT_TRUE(readFile(r.target) == r.patched) << r.target;
      EXPECT_FALSE(fileExists(r.target + ".selfpatch-journal"));
    }
  }
}

}  // namespace
