// Fuzzes the maker's patch reader: whatever bytes a file holds, `inspect` must describe
// them as a patch or refuse them with a reason, without a crash, a sanitizer finding or a
// hang, and a description must only be given for a file that the applier would accept.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/apply_model.h"
#include "tools/inspect.h"

namespace {

std::string folder;
std::string patchPath;
std::FILE* sink = nullptr;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

void removeScratch() {
  unlink(patchPath.c_str());
  rmdir(folder.c_str());
}

void setUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/inspect-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  folder = pattern;
  patchPath = folder + "/patch";
  sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) die("open /dev/null");
  std::atexit(removeScratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (folder.empty()) setUp();
  int fd = open(patchPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open scratch file");
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) die("write scratch file");
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) die("close scratch file");
  if (!inspectPatch(patchPath, true, sink)) return 0;
  // Described as a patch: the applier's model must then find the header and the whole
  // stream well formed. (A refusal proves less: the applier reports a target that is
  // already patched before it reads the rest of the stream.)
  std::string_view source(reinterpret_cast<const char*>(data), size);
  ModelOutcome outcome = modelApply(source, "", "target", "source", 1 << 20);
  for (const char* refusal : {"not support patch file", "damaged patch file", "unknown patch command"}) {
    if (outcome.out.find(refusal) != std::string::npos) {
      std::fprintf(stderr, "inspect described a patch that the applier refuses: %s", outcome.out.c_str());
      std::abort();
    }
  }
  return 0;
}
