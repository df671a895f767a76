// Test helper for the Windows back end under Wine: exercises the file operations that
// the journal relies on (exclusive creation, syncs, removal, the lock, free space, identity
// and the reasons of failures) and the scratch file, in a folder given as the one argument, which must be empty.
//
//   file_ops_check FOLDER
//
// Prints one line per check that does not hold, and exits with 0 when all hold, 1
// otherwise (2 on wrong usage).

#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/windows_api.h"

namespace {

int failures = 0;

void check(bool holds, const char* what) {
  if (holds) return;
  ++failures;
  std::printf("FAILED: %s (last reason %d)\n", what, platform::lastFileError());
}

bool failedWith(bool succeeded, int reason) { return !succeeded && platform::lastFileError() == reason; }

// Entries of `folder` (with or without its final separator) whose names match `pattern`.
int entriesIn(std::wstring folder, const wchar_t* pattern = L"*") {
  if (!folder.empty() && folder.back() != L'\\') folder.push_back(L'\\');
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
  if (search == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  do {
    std::wstring name = found.cFileName;
    count += name != L"." && name != L"..";
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const platform::FileOps& ops = platform::systemFileOps();
  using platform::FileAccess;
  using platform::kNoFile;
  const std::wstring folder = argv[1];
  const std::wstring a = folder + L"\\a";
  const std::wstring b = folder + L"\\b";

  check(failedWith(ops.open(folder + L"\\missing", FileAccess::Read) != kNoFile, ERROR_FILE_NOT_FOUND),
        "opening a missing file gives ERROR_FILE_NOT_FOUND");
  platform::FileHandle first = ops.open(a, FileAccess::CreateNew);
  check(first != kNoFile, "a new file is created");
  check(failedWith(ops.open(a, FileAccess::CreateNew) != kNoFile, ERROR_FILE_EXISTS),
        "creating over an existing file gives ERROR_FILE_EXISTS");
  check(ops.writeAt(first, "abcdef", 6, 0) && ops.sync(first) && ops.syncFolder(a), "the new file takes a write");
  check(ops.allocatedSize(first) >= 6, "the device holds what was written");
  ops.startSync(first);
  check(ops.finishSync(first), "a sync started apart finishes");
  ops.startSync(first);
  ops.startSync(first);
  check(ops.finishSync(first), "a sync started twice finishes");
  check(!ops.syncRunning(first), "no sync runs once finished");
  ops.startSync(first);
  for (int waited = 0; ops.syncRunning(first) && waited < 30000; ++waited) Sleep(1);
  check(!ops.syncRunning(first) && ops.finishSync(first), "a started sync is seen to end");
  platform::setLastFileError(0);
  check(!ops.sync(999) && platform::lastFileError() != 0, "a sync of a closed handle fails with a reason");
  const int reason = platform::lastFileError();
  platform::setLastFileError(0);
  ops.startSync(999);
  check(failedWith(ops.finishSync(999), reason), "a sync started apart brings its reason back from its thread");

  // The lock keeps every other handle out, this process's too, and the holder in. (That
  // Windows also refuses the other handles' reads and writes, Wine does not copy.)
  platform::FileHandle second = ops.open(a, FileAccess::ReadWrite);
  check(second != kNoFile, "a second handle opens");
  check(ops.lock(first), "the first handle takes the lock");
  check(!ops.lock(second) && platform::isLockedError(platform::lastFileError()),
        "the second handle is refused the lock as in use");
  char c = 0;
  check(ops.readAt(first, &c, 1, 5) == 1 && c == 'f', "the holder reads");
  check(ops.writeAt(first, "XY", 2, 10) && ops.setLength(first, 4) && ops.length(first) == 4,
        "the holder writes and changes the length");
  uint64_t idFirst[2] = {}, idSecond[2] = {}, idOther[2] = {};
  check(ops.identity(first, idFirst) && ops.identity(second, idSecond) && idFirst[0] == idSecond[0] &&
            idFirst[1] == idSecond[1],
        "two handles on one file have one identity");
  check(ops.close(first), "the holder closes");
  check(ops.lock(second), "the lock is free once its holder closed");

  platform::FileHandle other = ops.open(b, FileAccess::CreateNew);
  check(other != kNoFile && ops.identity(other, idOther) && idOther[1] != idFirst[1],
        "another file has another identity");
  check(!ops.remove(a), "an open file is not removed");
  check(ops.close(second) && ops.close(other), "the handles close");
  check(ops.remove(a) && ops.remove(b), "closed files are removed");
  check(failedWith(ops.remove(a), ERROR_FILE_NOT_FOUND), "removing a missing file gives ERROR_FILE_NOT_FOUND");
  // A power loss would leave a scratch file behind: it goes to the temporary folder, never
  // into the target's.
  wchar_t temporary[MAX_PATH + 2] = {};
  check(GetTempPathW(MAX_PATH + 2, temporary) != 0, "the system names a temporary folder");
  const wchar_t* scratchNames = L".selfpatch-scratch-*";
  int scratchBefore = entriesIn(temporary, scratchNames);
  platform::FileHandle scratch = ops.createScratch(a);
  char got[3] = {};
  check(scratch != kNoFile && ops.writeAt(scratch, "xyz", 3, 0) && ops.readAt(scratch, got, 3, 0) == 3 &&
            std::string(got, 3) == "xyz",
        "a scratch file takes writes and reads them back");
  check(entriesIn(folder) == 0 && entriesIn(temporary, scratchNames) == scratchBefore + 1,
        "a scratch file lies in the temporary folder, not in the target's");
  check(ops.close(scratch) && entriesIn(temporary, scratchNames) == scratchBefore, "a scratch file is gone once closed");
  check(ops.freeSpace(a) > 0, "the volume has free space");
  check(ops.freeSpace(L"a-bare-name") > 0, "a bare name is on the current volume");
  std::wstring text = platform::describeFileError(ERROR_DISK_FULL);
  check(!text.empty() && text.back() != L'.' && text.back() != L'\n', "a reason has a text without a final period");
  return failures == 0 ? 0 : 1;
}
