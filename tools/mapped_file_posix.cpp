#include "tools/mapped_file.h"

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

// From the third field of /proc/self/statm.
uint64_t residentFileBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0, shared = 0;
  int got = std::fscanf(statm, "%llu %llu %llu", &size, &resident, &shared);
  std::fclose(statm);
  return got == 3 ? shared * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}
