// In-process runs of the applier with single system calls made to fail.

#include "engine/patch_applier.h"

#include <gtest/gtest.h>

#include "tools/patch_writer.h"
#include "tests/run_program.h"

namespace {

platform::FileHandle targetHandle = platform::kNoFile;

platform::FileHandle openRecordingTarget(const std::wstring& path, platform::FileAccess access) {
  platform::FileHandle h = platform::systemFileOps().open(path, access);
  if (access == platform::FileAccess::ReadWrite) targetHandle = h;
  return h;
}

struct FaultCase {
  const char* name;
  void (*inject)(platform::FileOps&);
  std::string patch;
  std::string expectedLine;  // {target} and {source} stand for the paths
};

class ApplierFaults : public ::testing::Test {
 protected:
  void SetUp() override { platform::fileOps().open = openRecordingTarget; }
  void TearDown() override { platform::fileOps() = platform::systemFileOps(); }
};

TEST_F(ApplierFaults, EveryFailureIsReportedAndNeverSuccess) {
  const std::string writes = PatchWriter().write(false, 1, "abc").end().finish();
  FaultCase cases[] = {
      {"write fails", [](platform::FileOps& o) { o.writeAt = [](platform::FileHandle, const void*, size_t, int64_t) { return false; }; },
       writes, "ERROR: write file {target} failed\n\n"},
      {"buffered write fails when a move reads",
       [](platform::FileOps& o) { o.writeAt = [](platform::FileHandle, const void*, size_t, int64_t) { return false; }; },
       PatchWriter().write(false, 1, "abc").move(0, 4, 3).end().finish(), "ERROR: write file {target} failed\n\n"},
      {"sync fails", [](platform::FileOps& o) { o.sync = [](platform::FileHandle) { return false; }; }, writes,
       "ERROR: write file {target} failed\n\n"},
      {"length change fails", [](platform::FileOps& o) { o.setLength = [](platform::FileHandle, int64_t) { return false; }; },
       PatchWriter().resize(3).end().finish(), "ERROR: write file {target} failed\n\n"},
      {"close fails", [](platform::FileOps& o) {
         o.close = [](platform::FileHandle h) { return platform::systemFileOps().close(h) && h != targetHandle; };
       },
       writes, "ERROR: write file {target} failed\n\n"},
      {"target read fails", [](platform::FileOps& o) {
         o.readAt = [](platform::FileHandle h, void* b, size_t n, int64_t p) -> int64_t {
           return h == targetHandle ? -1 : platform::systemFileOps().readAt(h, b, n, p);
         };
       },
       PatchWriter().move(0, 4, 3).end().finish(), "ERROR: read file {target} failed\n\n"},
      {"patch source read fails", [](platform::FileOps& o) {
         o.readAt = [](platform::FileHandle h, void* b, size_t n, int64_t p) -> int64_t {
           return h != targetHandle ? -1 : platform::systemFileOps().readAt(h, b, n, p);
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
    platform::fileOps() = platform::systemFileOps();
    platform::fileOps().open = openRecordingTarget;
    c.inject(platform::fileOps());

    PatchApplier applier;
    applier.setTargetPath(toWidePath(target));
    applier.setPatchSourcePath(toWidePath(source));
    ::testing::internal::CaptureStdout();
    bool result = applier.apply();
    std::string out = ::testing::internal::GetCapturedStdout();
    platform::fileOps() = platform::systemFileOps();

    EXPECT_FALSE(result);
    std::string expected = c.expectedLine;
    expected.replace(expected.find('{'), expected.find('}') - expected.find('{') + 1,
                     expected.find("{target}") != std::string::npos ? target : source);
    EXPECT_EQ(out, expected);
  }
}

TEST_F(ApplierFaults, MissingPatchSourceLeavesTheTargetAlone) {
  TempDir dir;
  writeFile(dir.file("target"), "0123");
  PatchApplier applier;
  applier.setTargetPath(toWidePath(dir.file("target")));
  applier.setPatchSourcePath(toWidePath(dir.file("missing")));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(applier.apply());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: open file " + dir.file("missing") + " failed\n\n");
  EXPECT_EQ(readFile(dir.file("target")), "0123");
}

}  // namespace
