// The POSIX back end's file operations beyond plain reads and writes: exclusive
// creation, scratch files, removal, folder sync, locks, free space, identity, and the
// reasons a failed call leaves behind.

#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "tests/io_faults.h"
#include "tests/run_program.h"

namespace {

using platform::FileAccess;
using platform::FileHandle;
using platform::kNoFile;

// Goes to the system's constant table, not fileOps(), so entries that a test replaced in the table
// in use have no effect on the tests that call this.
const platform::FileOps& ops() { return platform::systemFileOps(); }

class FileOpsTest : public ::testing::Test {
 public:
  // Public because the lambdas in the case table reach it through a plain FileOpsTest reference,
  // which would not give a derived test access to a protected member.
  std::wstring path(const std::string& name) const { return toWidePath(dir_.file(name)); }

 protected:
  // googletest builds a new fixture for each test, so this is a new object each time; the scratch
  // file test counts on the folder being empty at its start.
  TempDir dir_;
};

TEST_F(FileOpsTest, FailuresRecordTheSystemsReason) {
  writeFile(dir_.file("existing"), "abc");
  ASSERT_EQ(symlink(dir_.file("not-there").c_str(), dir_.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("existing").c_str(), dir_.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0644), 0);
  struct Case {
    const char* what;
    bool (*call)(const FileOpsTest& t);
    int reason;
  } cases[] = {
      {"open a missing file",
       [](const FileOpsTest& t) { return ops().open(t.path("missing"), FileAccess::Read) != kNoFile; }, ENOENT},
      {"open a folder", [](const FileOpsTest& t) { return ops().open(t.path(""), FileAccess::Read) != kNoFile; },
       EISDIR},
      // Without a writer, opening a FIFO to read would wait for one.
      {"open a FIFO", [](const FileOpsTest& t) { return ops().open(t.path("fifo"), FileAccess::Read) != kNoFile; },
       EINVAL},
      {"open a device", [](const FileOpsTest&) { return ops().open(L"/dev/null", FileAccess::ReadWrite) != kNoFile; },
       EINVAL},
      {"create over a file",
       [](const FileOpsTest& t) { return ops().open(t.path("existing"), FileAccess::CreateNew) != kNoFile; }, EEXIST},
      {"create over a link to a file",
       [](const FileOpsTest& t) { return ops().open(t.path("link"), FileAccess::CreateNew) != kNoFile; }, EEXIST},
      {"create over a dangling link",
       [](const FileOpsTest& t) { return ops().open(t.path("dangling"), FileAccess::CreateNew) != kNoFile; }, EEXIST},
      {"remove a missing file", [](const FileOpsTest& t) { return ops().remove(t.path("missing")); }, ENOENT},
      {"sync a missing folder", [](const FileOpsTest& t) { return ops().syncFolder(t.path("none/file")); }, ENOENT},
      {"free space of a missing folder", [](const FileOpsTest& t) { return ops().freeSpace(t.path("none/file")) >= 0; },
       ENOENT},
      {"sync a pipe, started apart",  // the reason comes back from the thread that synced
       [](const FileOpsTest&) {
         int ends[2];
         if (pipe(ends) != 0) return true;
         ops().startSync(ends[1]);
         bool synced = ops().finishSync(ends[1]);
         close(ends[0]);
         close(ends[1]);
         return synced;
       },
       EINVAL},
      {"read a closed handle",
       [](const FileOpsTest&) {
         char c;
         return ops().readAt(999, &c, 1, 0) >= 0;
       },
       EBADF},
  };
  for (const Case& c : cases) {
    platform::setLastFileError(0);
    EXPECT_FALSE(c.call(*this)) << c.what;
    EXPECT_EQ(platform::lastFileError(), c.reason) << c.what << ": " << strerror(platform::lastFileError());
  }
  EXPECT_EQ(readFile(dir_.file("existing")), "abc") << "a refused creation truncated the file";
  EXPECT_FALSE(fileExists(dir_.file("not-there"))) << "a creation followed the dangling link";
}

// A hole takes no room on the device until it is written.
TEST_F(FileOpsTest, TheAllocatedSizeLeavesHolesOut) {
  constexpr int64_t kLength = 8 << 20;
  const std::string tail(64 * 1024, 'x');
  FileHandle f = ops().open(path("sparse"), FileAccess::CreateNew);
  ASSERT_NE(f, kNoFile);
  ASSERT_TRUE(ops().setLength(f, kLength));
  ASSERT_TRUE(ops().writeAt(f, tail.data(), tail.size(), kLength - static_cast<int64_t>(tail.size())));
  ASSERT_TRUE(ops().sync(f));
  const int64_t sparse = ops().allocatedSize(f);
  EXPECT_GE(sparse, static_cast<int64_t>(tail.size()));
  EXPECT_LT(sparse, kLength / 2);
  const std::string whole(static_cast<size_t>(kLength), 'y');
  ASSERT_TRUE(ops().writeAt(f, whole.data(), whole.size(), 0));
  ASSERT_TRUE(ops().sync(f));
  EXPECT_GE(ops().allocatedSize(f), kLength);
  EXPECT_TRUE(ops().close(f));
  platform::setLastFileError(0);
  EXPECT_EQ(ops().allocatedSize(999), -1);
  EXPECT_EQ(platform::lastFileError(), EBADF);
}

TEST_F(FileOpsTest, CreateWriteSyncRemove) {
  FileHandle f = ops().open(path("new"), FileAccess::CreateNew);
  ASSERT_NE(f, kNoFile);
  EXPECT_EQ(ops().length(f), 0);
  EXPECT_TRUE(ops().writeAt(f, "data", 4, 0));
  EXPECT_TRUE(ops().sync(f));
  EXPECT_TRUE(ops().finishSync(f)) << "without a started sync, finishSync syncs";
  ops().startSync(f);
  EXPECT_TRUE(ops().finishSync(f));
  // finishSync joined the thread and freed its slot, so no running sync is found for this handle.
  EXPECT_FALSE(ops().syncRunning(f)) << "no sync was started since";
  ops().startSync(f);
  // The limit turns a sync that never reports its end into a failed check below instead of an
  // endless loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ops().syncRunning(f) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(ops().syncRunning(f)) << "a started sync is seen to end";
  // Still needed after the sync has ended: it joins the thread and frees the slot. With the slot
  // taken, the next startSync would only mark the old sync to be repeated.
  EXPECT_TRUE(ops().finishSync(f));
  ops().startSync(f);  // the close waits for it
  EXPECT_TRUE(ops().close(f));
  EXPECT_TRUE(ops().syncFolder(path("new")));
  EXPECT_EQ(readFile(dir_.file("new")), "data");
  EXPECT_TRUE(ops().remove(path("new")));
  // Works although the file is gone, because only the folder part of the path is opened.
  EXPECT_TRUE(ops().syncFolder(path("new")));
  EXPECT_FALSE(fileExists(dir_.file("new")));
  EXPECT_TRUE(ops().syncFolder(L"bare-name")) << "a bare name is in the current folder";
  EXPECT_GT(ops().freeSpace(path("new")), 0);
}

TEST_F(FileOpsTest, ScratchFilesAreApartAndLeaveNoName) {
  // Only the folder part of the path counts, so "target" need not exist.
  FileHandle first = ops().createScratch(path("target"));
  FileHandle second = ops().createScratch(path("target"));
  ASSERT_NE(first, kNoFile);
  ASSERT_NE(second, kNoFile);
  EXPECT_TRUE(ops().writeAt(first, "one", 3, 0) && ops().writeAt(second, "second", 6, 0));
  char got[6] = {};
  // Asks for 6 bytes and gets 3, the end of the first file; had both handles shared one file, the
  // 6 bytes of "second" would have come back.
  EXPECT_EQ(ops().readAt(first, got, sizeof got, 0), 3);
  EXPECT_EQ(std::string(got, 3), "one");
  // Checked while both handles are open, since the name must be gone from the start and not just
  // after the close.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file(""))) << "a scratch file has a name in the folder";
  EXPECT_TRUE(ops().close(first) && ops().close(second));
  EXPECT_EQ(ops().createScratch(path("no-such-folder/target")), kNoFile);
  EXPECT_EQ(platform::lastFileError(), ENOENT);
}

TEST_F(FileOpsTest, LockKeepsOutEveryOtherHandleUntilClosed) {
  writeFile(dir_.file("target"), "abc");
  FileHandle first = ops().open(path("target"), FileAccess::ReadWrite);
  FileHandle second = ops().open(path("target"), FileAccess::ReadWrite);
  ASSERT_NE(first, kNoFile);
  ASSERT_NE(second, kNoFile);
  EXPECT_TRUE(ops().lock(first));
  EXPECT_FALSE(ops().lock(second)) << "a second handle in the same process got the lock";
  EXPECT_TRUE(platform::isLockedError(platform::lastFileError())) << strerror(platform::lastFileError());
  EXPECT_FALSE(platform::isLockedError(EACCES)) << "a lack of permission must not read as a file in use";
  EXPECT_TRUE(platform::isAccessDeniedError(EACCES));
  EXPECT_TRUE(platform::isAccessDeniedError(EPERM));
  EXPECT_FALSE(platform::isAccessDeniedError(ENOENT));
  EXPECT_FALSE(platform::isAccessDeniedError(EWOULDBLOCK)) << "a file in use must not read as a lack of permission";
  EXPECT_TRUE(ops().close(first));
  EXPECT_TRUE(ops().lock(second)) << "closing the holder did not release the lock";
  EXPECT_TRUE(ops().close(second));
}

TEST_F(FileOpsTest, IdentityNamesTheFileNotThePath) {
  writeFile(dir_.file("a"), "a");
  writeFile(dir_.file("b"), "b");
  // A hard link gives the same file a second name, so device and inode number must both match.
  ASSERT_EQ(link(dir_.file("a").c_str(), dir_.file("a2").c_str()), 0);
  FileHandle a = ops().open(path("a"), FileAccess::Read);
  FileHandle a2 = ops().open(path("a2"), FileAccess::Read);
  FileHandle b = ops().open(path("b"), FileAccess::Read);
  uint64_t ia[2], ia2[2], ib[2];
  // Also catches an open that failed above, as identity fails on kNoFile.
  ASSERT_TRUE(ops().identity(a, ia) && ops().identity(a2, ia2) && ops().identity(b, ib));
  EXPECT_TRUE(ia[0] == ia2[0] && ia[1] == ia2[1]);
  EXPECT_FALSE(ia[0] == ib[0] && ia[1] == ib[1]);
  for (FileHandle f : {a, a2, b}) ops().close(f);
}

// The work buffers start on a page whatever their size: file data copied into a buffer
// a few bytes into a page costs the system several times as much.
TEST(WorkBuffers, StartOnAPage) {
  const platform::FileOps& ops = platform::systemFileOps();
  // Sizes below, at and above one page, so that the alignment is seen not to depend on the size.
  for (size_t size : {size_t{1}, size_t{4096}, size_t{64 * 1024}, size_t{1} << 20}) {
    void* block = ops.allocate(size);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << "a block of " << size << " bytes";
    ops.release(block);
  }
}

TEST(FileErrorText, IsTheSystemsTextWithoutFinalPeriod) {
  // 123456 is no real errno value; describeFileError must still give some text, its own "error
  // 123456" if the system has none.
  for (int code : {ENOSPC, EACCES, EFBIG, 123456}) {
    std::wstring text = platform::describeFileError(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), L'.') << code;
    EXPECT_NE(text.back(), L'\n') << code;
  }
}

TEST(FileErrorText, FaultInjectionGivesTheChosenReason) {
  TempDir dir;
  writeFile(dir.file("f"), "abc");
  IoFaults faults(IoFaults::Mode::FailFrom, 2, ENOSPC);
  FileHandle f = faults.files().open(toWidePath(dir.file("f")), FileAccess::ReadWrite);
  ASSERT_NE(f, kNoFile);
  EXPECT_FALSE(faults.files().writeAt(f, "x", 1, 0));
  EXPECT_EQ(platform::lastFileError(), ENOSPC);
  platform::systemFileOps().close(f);
}

// With the signal ignored, a write past the file-size limit is an error with a reason
// instead of the end of the process.
TEST(FileSizeLimit, AWritePastItFailsWithEFBIG) {
  platform::ignoreFileSizeSignal();
  TempDir dir;
  FileHandle f = ops().open(toWidePath(dir.file("f")), FileAccess::CreateNew);
  ASSERT_NE(f, kNoFile);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowers only the soft limit; an unprivileged process could not raise a lowered hard limit
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Position 8192 lies wholly past the limit of 4096, so not even a part of the write can succeed.
  bool wrote = ops().writeAt(f, "x", 1, 8192);
  int reason = platform::lastFileError();
  // The limit holds for the whole process, so it is lifted before the checks, whose output may
  // itself go to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(reason, EFBIG);
  ops().close(f);
}

}  // namespace
