#include "platform/file_backend.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

namespace platform::backend {
namespace {

// The C runtime's descriptors take at most this many bytes per read or write.
constexpr size_t kMaxTransfer = 1u << 30;

bool seekTo(FileHandle file, int64_t position) { return position >= 0 && _lseeki64(file, position, SEEK_SET) == position; }

}  // namespace

FileHandle openFile(const std::wstring& path, FileAccess access) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return kNoFile;
  int flags = _O_BINARY | _O_NOINHERIT | (access == FileAccess::ReadWrite ? _O_RDWR : _O_RDONLY);
  int fd = -1;
  // _SH_DENYNO: other programs may go on reading and writing the file, as on Linux.
  if (_wsopen_s(&fd, path.c_str(), flags, _SH_DENYNO, 0) != 0 || fd < 0) return kNoFile;
  // Only regular files can be patched or carry a patch.
  struct _stati64 st;
  if (_fstati64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    return kNoFile;
  }
  return fd;
}

int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  if (!seekTo(file, position)) return -1;
  while (done < size) {
    size_t piece = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    int n = _read(file, out + done, static_cast<unsigned>(piece));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool writeAt(FileHandle file, const void* buffer, size_t size, int64_t position) {
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  // A position past the end leaves a gap that reads as zero bytes, as on Linux.
  if (!seekTo(file, position)) return false;
  while (done < size) {
    size_t piece = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    int n = _write(file, in + done, static_cast<unsigned>(piece));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t length(FileHandle file) { return _filelengthi64(file); }

bool setLength(FileHandle file, int64_t newLength) { return newLength >= 0 && _chsize_s(file, newLength) == 0; }

bool sync(FileHandle file) { return _commit(file) == 0; }

bool closeFile(FileHandle file) { return _close(file) == 0; }

}  // namespace platform::backend
