#include "tools/maker_system.h"

#include <io.h>

#include <cstdlib>

#include "platform/native_text.h"
#include "platform/windows_api.h"

namespace maker_system {
namespace {

bool failed() {
  platform::setLastFileError(static_cast<int>(GetLastError()));
  return false;
}

DWORD WINAPI runThread(LPVOID thread) {
  Thread& t = *static_cast<Thread*>(thread);
  t.run(t.argument);
  return 0;
}

HANDLE systemHandle(platform::FileHandle file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file)); }

}  // namespace

const int kTooManyFilesError = ERROR_TOO_MANY_OPEN_FILES;
const char kNativeStubName[] = "selfpatch.exe";

bool pathKind(const std::string& path, PathKind& kind) {
  DWORD attributes = GetFileAttributesW(platform::decodeNative(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return failed();
    kind = PathKind::Missing;
    return true;
  }
  // A reparse point is a symbolic link or a junction: writing there would land elsewhere.
  kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? PathKind::Link
         : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? PathKind::Folder
         : (attributes & FILE_ATTRIBUTE_DEVICE) != 0      ? PathKind::Other
                                                          : PathKind::Regular;
  return true;
}

bool identityOf(const std::string& path, uint64_t (&identity)[2]) {
  // No access asked for: only the file's information is read. A folder opens only with
  // the backup flag.
  HANDLE handle = CreateFileW(platform::decodeNative(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failed();
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(handle, &info) || failed();
  CloseHandle(handle);
  if (!known) return false;
  identity[0] = info.dwVolumeSerialNumber;
  identity[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool stampOf(platform::FileHandle file, FileStamp& stamp) {
  HANDLE handle = systemHandle(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return failed();
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) return failed();
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  auto allocated = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
  stamp.allocated = allocated < stamp.size ? allocated : stamp.size;
  stamp.modified[0] = info.ftLastWriteTime.dwHighDateTime;
  stamp.modified[1] = info.ftLastWriteTime.dwLowDateTime;
  return true;
}

bool setMode(platform::FileHandle, unsigned) { return true; }

bool renameOver(const std::string& from, const std::string& to) {
  return MoveFileExW(platform::decodeNative(from).c_str(), platform::decodeNative(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         failed();
}

// ReFS block cloning needs a volume few have; a copy is the rule here.
bool cloneInto(platform::FileHandle, platform::FileHandle) { return false; }

uint64_t processNumber() { return GetCurrentProcessId(); }

bool isExistsError(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

void prepareConsole() {
  // 0 when there is no console (output to pipes or files is read as the bytes it is).
  static const UINT previous = GetConsoleOutputCP();
  if (previous == 0 || previous == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  std::atexit([] { SetConsoleOutputCP(previous); });
}

void returnLargeBlocks() {}

bool startThread(Thread& thread, void (*run)(void*), void* argument) {
  thread.run = run;
  thread.argument = argument;
  HANDLE handle = CreateThread(nullptr, 0, runThread, &thread, 0, nullptr);
  if (handle == nullptr) return false;
  thread.handle = reinterpret_cast<uintptr_t>(handle);
  thread.started = true;
  return true;
}

void joinThread(Thread& thread) {
  if (!thread.started) return;
  HANDLE handle = reinterpret_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  thread.started = false;
}

std::string describeError(int code) { return platform::encodeNative(platform::describeFileError(code)); }

}  // namespace maker_system
