#include "shell/out_of_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/sanitizers.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/process.h"
#include "shell/console_lines.h"
#include "shell/patcher.h"

namespace {

constexpr char kStartReport[] = "ERROR: not enough memory to start\n\n";

std::string preparedReport;
const char* report = kStartReport;
size_t reportSize = sizeof kStartReport - 1;
std::atomic<bool> exiting{false};

}  // namespace

void prepareOutOfMemoryReport(const std::wstring& target) {
  // On a terminal the lines start by wiping the progress line that may be showing.
  preparedReport = platform::encodeConsole(formatWide(
      std::wstring(platform::outputIsTerminal() ? kWipeProgress : L"") +
      L"ERROR: not enough memory to patch %ls\n\n"
      L"ERROR: run this program again, with more memory free, to finish patching %ls\n\n",
      {target, target}));
  report = preparedReport.data();
  reportSize = preparedReport.size();
}

void exitOutOfMemory() {
  // A second entry comes from a step below that needed memory after all, or from a second
  // thread while the first reports: the report is out or on its way.
  if (!exiting.exchange(true)) {
    platform::writeConsoleBytes(report, reportSize);
    platform::showMessageBox(kFailedText);
  }
  // Nothing more of this process runs: no destructor, no handler registered to run at
  // exit, which could need memory again. The files stay as a crash would leave them.
  std::_Exit(1);
}

// The program's allocation functions, in place of the C++ library's. The throwing forms
// serve every container and string: one that fails ends the run above instead of
// throwing. The nothrow forms serve the code that has a way round a failure (the chunk
// buffers, the decoder): they return null. The library's own nothrow forms call the
// throwing ones, and so would end the run where the caller could have gone on.
// AddressSanitizer keeps its own, which check that each block goes back the way it came.
#ifndef SELFPATCH_ADDRESS_SANITIZER
namespace {

void* allocateOrNull(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* allocateAlignedOrNull(std::size_t size, std::align_val_t alignment) noexcept {
  auto align = static_cast<std::size_t>(alignment);
  if (size == 0) size = 1;
#ifdef _WIN32
  return _aligned_malloc(size, align);
#else
  if (align < sizeof(void*)) align = sizeof(void*);
  void* block = nullptr;
  return posix_memalign(&block, align, size) == 0 ? block : nullptr;
#endif
}

void releaseAligned(void* block) noexcept {
#ifdef _WIN32
  _aligned_free(block);
#else
  std::free(block);
#endif
}

void* orExit(void* block) {
  if (block == nullptr) exitOutOfMemory();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return orExit(allocateOrNull(size)); }
void* operator new[](std::size_t size) { return orExit(allocateOrNull(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return orExit(allocateAlignedOrNull(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return orExit(allocateAlignedOrNull(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAlignedOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAlignedOrNull(size, alignment);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { releaseAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { releaseAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { releaseAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { releaseAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(block); }
#endif
