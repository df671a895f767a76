#include "tools/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

namespace {

bool fail(const std::string& path, const char* reason, int fd) {
  std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), reason);
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace

bool MappedFile::open(const std::string& path) {
  path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path, std::strerror(errno), fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(path, std::strerror(errno), fd);
  if (!S_ISREG(st.st_mode)) return fail(path, "not a regular file", fd);
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ > 0) {
    void* at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      size_ = 0;
      return fail(path, std::strerror(errno), fd);
    }
    data_ = static_cast<const uint8_t*>(at);
    // Page-sized mappings only: a look at one byte must not map a whole huge page of the
    // cache into the process, or the resident memory could not be kept bounded.
    madvise(at, size_, MADV_NOHUGEPAGE);
  }
  ::close(fd);
  return true;
}

void MappedFile::release() const {
  if (data_ != nullptr) madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}
