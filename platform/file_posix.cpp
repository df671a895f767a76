#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

#include "platform/file_backend.h"
#include "platform/native_text.h"

namespace platform::backend {
namespace {

// Takes errno as the reason, and returns `result` so that a failing path reads as one line.
template <typename T>
T failed(T result) {
  setLastFileError(errno);
  return result;
}

// The native form of a path; false (reason ENOENT) for one that no file can have.
bool nativePath(const std::wstring& path, std::string& native) {
  native = encodeNative(path);
  if (native.empty() || native.find('\0') != std::string::npos) {
    setLastFileError(ENOENT);
    return false;
  }
  return true;
}

// Both variants of strerror_r: the GNU one returns the text, the XSI one fills `buffer`.
[[maybe_unused]] const char* errorText(char* result, const char*) { return result; }
[[maybe_unused]] const char* errorText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

namespace {

// The reason for a path that is no regular file, as FileOps::open gives it.
int notRegularReason(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace

FileHandle openFile(const std::wstring& path, FileAccess access) {
  std::string native;
  if (!nativePath(path, native)) return kNoFile;
  // Only regular files can be patched or carry a patch. What is no regular file is
  // refused before it is opened: opening a device may do something of its own (rewind a
  // tape, start a watchdog) and a socket cannot be opened at all. A creation needs no
  // look: it refuses whatever is at the path.
  struct stat st;
  if (access != FileAccess::CreateNew && ::stat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    setLastFileError(notRegularReason(st.st_mode));
    return kNoFile;
  }
  // Not blocking: a FIFO put at the path since would wait for a writer in open(2).
  int flags = O_CLOEXEC | O_NONBLOCK;
  if (access == FileAccess::Read) flags |= O_RDONLY;
  if (access == FileAccess::ReadWrite) flags |= O_RDWR;
  // O_EXCL refuses any existing name, a symbolic link included, dangling or not.
  if (access == FileAccess::CreateNew) flags |= O_RDWR | O_CREAT | O_EXCL;
  int fd;
  do {
    // Its owner's alone until shareAccess: the journal holds the target's bytes.
    fd = ::open(native.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(kNoFile);
  // What was opened is what counts: the path may name another file by now. A directory
  // opens read only here, and a device would take writes at positions that mean nothing.
  if (fstat(fd, &st) != 0) {
    setLastFileError(errno);
    ::close(fd);
    return kNoFile;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    setLastFileError(notRegularReason(st.st_mode));
    return kNoFile;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    setLastFileError(errno);
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

FileHandle createScratch(const std::wstring& nearPath) {
  std::string folder;
  if (!nativePath(folderOf(nearPath), folder)) return kNoFile;
  int fd = -1;
#ifdef O_TMPFILE
  // Linux: a file that never has a name, so that not even a crash leaves it behind.
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // Only a file system without such files is worth another try.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(kNoFile);
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    if (!nativePath(scratchNameIn(folderOf(nearPath), static_cast<uint64_t>(getpid()), attempt), name)) return kNoFile;
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return failed(kNoFile);
    if (::unlink(name.c_str()) != 0) {
      setLastFileError(errno);
      ::close(fd);
      return kNoFile;
    }
    return fd;
  }
  setLastFileError(EEXIST);
  return kNoFile;
}

int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(file, out + done, size - done, position + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(int64_t{-1});
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool writeAt(FileHandle file, const void* buffer, size_t size, int64_t position) {
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(file, in + done, size - done, position + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(false);
    // No byte taken and no reason given: the device has no room left.
    if (n == 0) {
      setLastFileError(ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t length(FileHandle file) {
  struct stat st;
  if (fstat(file, &st) != 0) return failed(int64_t{-1});
  return st.st_size;
}

int64_t allocatedSize(FileHandle file) {
  struct stat st;
  if (fstat(file, &st) != 0) return failed(int64_t{-1});
  // st_blocks counts 512-byte units whatever the file system's block size.
  constexpr int64_t kUnit = 512;
  const auto blocks = static_cast<int64_t>(st.st_blocks);
  return blocks > std::numeric_limits<int64_t>::max() / kUnit ? std::numeric_limits<int64_t>::max() : blocks * kUnit;
}

bool setLength(FileHandle file, int64_t newLength) {
  int rc;
  do {
    rc = ftruncate(file, newLength);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || failed(false);
}

bool sync(FileHandle file) {
  int rc;
  do {
    rc = fdatasync(file);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || failed(false);
}

void startWriteback(FileHandle file) {
#if defined(__linux__)
  // Its result is not needed: a write that fails here fails again, and is reported, in
  // the sync that follows.
  (void)sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

namespace {

void* runSyncThread(void* argument) {
  SyncThread& task = *static_cast<SyncThread*>(argument);
  runSync(task);
  return nullptr;
}

}  // namespace

bool startSyncThread(SyncThread& task) {
  static_assert(sizeof(pthread_t) <= sizeof(task.thread), "a thread's id fits");
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runSyncThread, &task) != 0) return false;
  task.thread = static_cast<uintptr_t>(thread);
  return true;
}

void waitSyncThread(SyncThread& task) { pthread_join(static_cast<pthread_t>(task.thread), nullptr); }

// close(2) gives the descriptor back even when it fails; it must not be retried.
bool closeFile(FileHandle file) { return ::close(file) == 0 || failed(false); }

bool removeFile(const std::wstring& path) {
  std::string native;
  if (!nativePath(path, native)) return false;
  return ::unlink(native.c_str()) == 0 || failed(false);
}

bool syncFolder(const std::wstring& path) {
  std::string native;
  if (!nativePath(folderOf(path), native)) return false;
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(false);
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a folder and say so with EINVAL; they have no other
  // way to make a name durable, so there is nothing more to do.
  bool ok = rc == 0 || errno == EINVAL;
  if (!ok) setLastFileError(errno);
  ::close(fd);
  return ok;
}

bool lockFile(FileHandle file) {
#ifdef F_OFD_SETLK
  // A lock of the open file description: a second open of the file, in this process or
  // any other, is refused it, which a classic fcntl lock would not do within a process.
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however far the file grows
  if (fcntl(file, F_OFD_SETLK, &whole) == 0) return true;
#else
  if (flock(file, LOCK_EX | LOCK_NB) == 0) return true;
#endif
  // POSIX lets a held lock be told as EACCES, which elsewhere means a lack of
  // permission; one code for "held" keeps isLockedError() unambiguous.
  setLastFileError(errno == EACCES ? EWOULDBLOCK : errno);
  return false;
}

int64_t freeSpace(const std::wstring& path) {
  std::string native;
  if (!nativePath(folderOf(path), native)) return -1;
  struct statvfs vfs;
  int rc;
  do {
    rc = statvfs(native.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(int64_t{-1});
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t blocks = vfs.f_bavail;
  uint64_t size = vfs.f_frsize;
  return size != 0 && blocks > kMax / size ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(blocks * size);
}

bool shareAccess(FileHandle file, FileHandle like) {
  struct stat st;
  if (fstat(like, &st) != 0) return failed(false);
  return fchmod(file, st.st_mode & 0666) == 0 || failed(false);
}

bool identity(FileHandle file, uint64_t out[2]) {
  struct stat st;
  if (fstat(file, &st) != 0) return failed(false);
  out[0] = static_cast<uint64_t>(st.st_dev);
  out[1] = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace platform::backend

namespace platform {

std::wstring describeFileError(int code) {
  char buffer[256] = "";
  const char* text = backend::errorText(strerror_r(code, buffer, sizeof buffer), buffer);
  return backend::trimErrorText(decodeNative(text != nullptr ? text : "error " + std::to_string(code)));
}

bool isLockedError(int code) { return code == EWOULDBLOCK || code == EAGAIN; }

bool isNotFoundError(int code) { return code == ENOENT; }

bool isAccessDeniedError(int code) { return code == EACCES || code == EPERM; }

bool isNameTooLongError(int code) { return code == ENAMETOOLONG; }

bool isNotRegularFileError(int code) { return code == EISDIR || code == EINVAL; }

bool isDiskFullError(int code) { return code == ENOSPC || code == EDQUOT; }

}  // namespace platform
