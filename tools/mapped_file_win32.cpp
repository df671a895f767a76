#include "tools/mapped_file.h"

#include <io.h>

#include "platform/windows_api.h"

#include <psapi.h>

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (mapping_ != 0) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
}

bool MappedFile::open(const std::string& path) {
  if (!file_.open(path)) return false;
  // A mapping of nothing is refused; an empty file needs none.
  if (size() == 0) return true;
  auto file = reinterpret_cast<HANDLE>(_get_osfhandle(file_.descriptor()));
  // While this view exists, Windows refuses to cut the file shorter than it: no read
  // here can land past the file's end.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return reportFileError("read", path, static_cast<int>(GetLastError()));
  mapping_ = reinterpret_cast<uintptr_t>(mapping);
  void* at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (at == nullptr) return reportFileError("read", path, static_cast<int>(GetLastError()));
  data_ = static_cast<const uint8_t*>(at);
  return true;
}

void MappedFile::release() const {
  // On pages that are not locked, VirtualUnlock takes them out of the working set and
  // says it failed (ERROR_NOT_LOCKED): that removal is all it is called for.
  if (data_ != nullptr) VirtualUnlock(const_cast<uint8_t*>(data_), static_cast<SIZE_T>(size()));
}

uint64_t residentFileBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
    return 0;
  }
  return counters.WorkingSetSize > counters.PrivateUsage ? counters.WorkingSetSize - counters.PrivateUsage : 0;
}
