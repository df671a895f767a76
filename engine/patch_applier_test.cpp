// In-process runs of the applier with single system calls made to fail.

#include "engine/patch_applier.h"
#include "shell/console_lines.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/apply_rows.h"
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

}  // namespace
