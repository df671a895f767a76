#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/file_backend.h"
#include "platform/windows_api.h"

namespace platform::backend {
namespace {

// The C runtime's descriptors take at most this many bytes per read or write.
constexpr size_t kMaxTransfer = 1u << 30;

// Reasons are the system's error codes. The C runtime keeps the code of the call that
// failed in _doserrno; a failure the runtime finds itself leaves it at 0 (it is cleared
// before each call), and errno is then the only reason there is.
void clearCrtError() { _doserrno = 0; }

template <typename T>
T crtFailed(T result) {
  DWORD code = static_cast<DWORD>(_doserrno);
  if (code == 0) {
    switch (errno) {
      case ENOSPC:
        code = ERROR_DISK_FULL;
        break;
      case EBADF:
        code = ERROR_INVALID_HANDLE;
        break;
      case EACCES:
        code = ERROR_ACCESS_DENIED;
        break;
      case ENOENT:
        code = ERROR_FILE_NOT_FOUND;
        break;
      case EFBIG:
        code = ERROR_FILE_TOO_LARGE;
        break;
      default:
        code = ERROR_INVALID_PARAMETER;
    }
  }
  setLastFileError(static_cast<int>(code));
  return result;
}

template <typename T>
T systemFailed(T result) {
  setLastFileError(static_cast<int>(GetLastError()));
  return result;
}

// The system's handle behind a descriptor; INVALID_HANDLE_VALUE with the reason recorded.
HANDLE systemHandle(FileHandle file) {
  clearCrtError();
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  if (handle == INVALID_HANDLE_VALUE) setLastFileError(ERROR_INVALID_HANDLE);
  return handle;
}

bool seekTo(FileHandle file, int64_t position) {
  if (position < 0) {
    setLastFileError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  return _lseeki64(file, position, SEEK_SET) == position || crtFailed(false);
}

bool validPath(const std::wstring& path) {
  if (!path.empty() && path.find(L'\0') == std::wstring::npos) return true;
  setLastFileError(ERROR_INVALID_NAME);
  return false;
}

// The system's folder for temporary files, with its final separator; empty when the
// system names none.
std::wstring temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::wstring();
  return std::wstring(buffer, length);
}

}  // namespace

FileHandle openFile(const std::wstring& path, FileAccess access) {
  if (!validPath(path)) return kNoFile;
  // Only regular files can be patched or carry a patch. A folder is told by its
  // attributes before it is opened (opening one fails as "access denied", which would
  // send the user after rights that change nothing); a device or a pipe, by the type of
  // what was opened. Opening a named pipe never waits: it fails when no instance is free.
  const DWORD attributes = access == FileAccess::CreateNew ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    setLastFileError(ERROR_NOT_SUPPORTED);
    return kNoFile;
  }
  int flags = _O_BINARY | _O_NOINHERIT;
  if (access == FileAccess::Read) flags |= _O_RDONLY;
  if (access == FileAccess::ReadWrite) flags |= _O_RDWR;
  // _O_EXCL refuses any existing name, a link included.
  if (access == FileAccess::CreateNew) flags |= _O_RDWR | _O_CREAT | _O_EXCL;
  int fd = -1;
  clearCrtError();
  // _SH_DENYNO: other programs may go on reading and writing the file, as on Linux.
  if (_wsopen_s(&fd, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0 || fd < 0) return crtFailed(kNoFile);
  struct _stati64 st;
  if (_fstati64(fd, &st) != 0) {
    crtFailed(0);
    _close(fd);
    return kNoFile;
  }
  HANDLE handle = systemHandle(fd);
  if ((st.st_mode & _S_IFMT) != _S_IFREG || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
    _close(fd);
    setLastFileError(ERROR_NOT_SUPPORTED);
    return kNoFile;
  }
  return fd;
}

FileHandle createScratch(const std::wstring& nearPath) {
  // The system's temporary folder, not the target's: the file is removed only when its
  // handle closes, so a power loss leaves it behind, and that folder is where the
  // system's cleanup looks for such leftovers; the user's own folder stays as it was.
  std::wstring folder = temporaryFolder();
  if (folder.empty()) folder = folderOf(nearPath);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = scratchNameIn(folder, GetCurrentProcessId(), attempt);
    if (!validPath(name)) return kNoFile;
    // _O_TEMPORARY: the system deletes the file once its last handle is closed, which
    // the end of the process does too; _SH_DENYRW keeps every other opener out.
    int flags = _O_BINARY | _O_NOINHERIT | _O_RDWR | _O_CREAT | _O_EXCL | _O_TEMPORARY | _O_SHORT_LIVED;
    int fd = -1;
    clearCrtError();
    if (_wsopen_s(&fd, name.c_str(), flags, _SH_DENYRW, _S_IREAD | _S_IWRITE) == 0 && fd >= 0) return fd;
    if (errno != EEXIST) return crtFailed(kNoFile);
  }
  setLastFileError(ERROR_FILE_EXISTS);
  return kNoFile;
}

int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  clearCrtError();
  if (!seekTo(file, position)) return -1;
  while (done < size) {
    size_t piece = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    int n = _read(file, out + done, static_cast<unsigned>(piece));
    if (n < 0) return crtFailed(int64_t{-1});
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool writeAt(FileHandle file, const void* buffer, size_t size, int64_t position) {
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  clearCrtError();
  // A position past the end leaves a gap that reads as zero bytes, as on Linux.
  if (!seekTo(file, position)) return false;
  while (done < size) {
    size_t piece = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    int n = _write(file, in + done, static_cast<unsigned>(piece));
    if (n < 0) return crtFailed(false);
    // No byte taken and no reason given: the disk has no room left.
    if (n == 0) {
      setLastFileError(ERROR_DISK_FULL);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t length(FileHandle file) {
  clearCrtError();
  int64_t n = _filelengthi64(file);
  return n >= 0 ? n : crtFailed(int64_t{-1});
}

int64_t allocatedSize(FileHandle file) {
  HANDLE handle = systemHandle(file);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  FILE_STANDARD_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) return systemFailed(int64_t{-1});
  return info.AllocationSize.QuadPart;
}

bool setLength(FileHandle file, int64_t newLength) {
  if (newLength < 0) {
    setLastFileError(ERROR_INVALID_PARAMETER);
    return false;
  }
  clearCrtError();
  return _chsize_s(file, newLength) == 0 || crtFailed(false);
}

bool sync(FileHandle file) {
  clearCrtError();
  return _commit(file) == 0 || crtFailed(false);
}

// FlushFileBuffers, behind _commit, is the only way to the disk, and it waits.
void startWriteback(FileHandle) {}

namespace {

DWORD WINAPI runSyncThread(LPVOID argument) {
  SyncThread& task = *static_cast<SyncThread*>(argument);
  runSync(task);
  return 0;
}

}  // namespace

bool startSyncThread(SyncThread& task) {
  HANDLE thread = CreateThread(nullptr, 0, runSyncThread, &task, 0, nullptr);
  if (thread == nullptr) return false;
  task.thread = reinterpret_cast<uintptr_t>(thread);
  return true;
}

void waitSyncThread(SyncThread& task) {
  auto thread = reinterpret_cast<HANDLE>(task.thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

bool closeFile(FileHandle file) {
  clearCrtError();
  return _close(file) == 0 || crtFailed(false);
}

bool removeFile(const std::wstring& path) {
  if (!validPath(path)) return false;
  return DeleteFileW(path.c_str()) || systemFailed(false);
}

// NTFS journals its folders: a created or removed name is as durable as the data
// synced after it.
bool syncFolder(const std::wstring&) { return true; }

bool lockFile(FileHandle file) {
  HANDLE handle = systemHandle(file);
  if (handle == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED from = {};  // offset 0
  // Every position a file can have, 0 to 2^63: Wine takes a range that reaches 2^64 as
  // no range at all, and a second process got the same lock.
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, 0x7FFFFFFF, &from) ||
         systemFailed(false);
}

int64_t freeSpace(const std::wstring& path) {
  if (!validPath(path)) return -1;
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(folderOf(path).c_str(), &available, nullptr, nullptr)) return systemFailed(int64_t{-1});
  constexpr ULONGLONG kMax = 0x7FFFFFFFFFFFFFFFull;
  return static_cast<int64_t>(available.QuadPart > kMax ? kMax : available.QuadPart);
}

// A new file takes the ACL its folder gives new files, as the target did when it was made.
bool shareAccess(FileHandle, FileHandle) { return true; }

bool identity(FileHandle file, uint64_t out[2]) {
  HANDLE handle = systemHandle(file);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return systemFailed(false);
  out[0] = info.dwVolumeSerialNumber;
  out[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace platform::backend

namespace platform {

std::wstring describeFileError(int code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring result = n != 0 && text != nullptr ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text != nullptr) LocalFree(text);
  return backend::trimErrorText(result);
}

bool isLockedError(int code) { return code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION; }

bool isNotFoundError(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool isAccessDeniedError(int code) { return code == ERROR_ACCESS_DENIED; }

bool isNameTooLongError(int code) { return code == ERROR_FILENAME_EXCED_RANGE; }

bool isNotRegularFileError(int code) { return code == ERROR_NOT_SUPPORTED; }

bool isDiskFullError(int code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }

}  // namespace platform
