#include "tools/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/signal_cleanup.h"

MappedFile::~MappedFile() {
  signal_cleanup::forgetMapping(guardSlot_);
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size());
}

bool MappedFile::open(const std::string& path) {
  if (!file_.open(path)) return false;
  if (size() == 0) return true;
  signal_cleanup::install();
  void* at = mmap(nullptr, size(), PROT_READ, MAP_PRIVATE, file_.descriptor(), 0);
  if (at == MAP_FAILED) return reportFileError("read", path, errno);
  data_ = static_cast<const uint8_t*>(at);
  guardSlot_ = signal_cleanup::rememberMapping(data_, size(), path);
  if (guardSlot_ < 0) return reportFileError("read", path, EMFILE);
  // Page-sized mappings only: a look at one byte must not map a whole huge page of the
  // cache into the process, or the resident memory could not be kept bounded.
  madvise(at, size(), MADV_NOHUGEPAGE);
  return true;
}

void MappedFile::release() const {
  if (data_ != nullptr) madvise(const_cast<uint8_t*>(data_), size(), MADV_DONTNEED);
}

// From the third field of /proc/self/statm, which is read again from its start at each
// look. It stays open: the maker looks every few milliseconds, and the lookup of the
// name cost more than the read (3% of a 27 MB pair's time went to opening it).
uint64_t residentFileBytes() {
  static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) return 0;
  char text[128];
  ssize_t got;
  do {
    got = pread(statm, text, sizeof text - 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3) return 0;
  return shared * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}
