#include "platform/file_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/native_text_posix.h"

namespace platform::backend {

FileHandle openFile(const std::wstring& path, FileAccess access) {
  std::string native = encodeNative(path);
  if (native.empty() || native.find('\0') != std::string::npos) {
    errno = ENOENT;
    return kNoFile;
  }
  int flags = (access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(native.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  // Only regular files can be patched or carry a patch; a directory opens read only
  // here and a device would take writes at positions that mean nothing.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(file, out + done, size - done, position + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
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
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t length(FileHandle file) {
  struct stat st;
  if (fstat(file, &st) != 0) return -1;
  return st.st_size;
}

bool setLength(FileHandle file, int64_t newLength) {
  int rc;
  do {
    rc = ftruncate(file, newLength);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sync(FileHandle file) {
  int rc;
  do {
    rc = fdatasync(file);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool closeFile(FileHandle file) { return ::close(file) == 0; }

}  // namespace platform::backend
