#include "tools/replay_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

#include "engine/patch_applier.h"
#include "platform/native_text_posix.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;

bool report(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
  return false;
}

// Reads up to `size` bytes; a short count only at the end of the file, -1 on error.
ssize_t readFully(int fd, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

 private:
  int fd_;
};

uint64_t sizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

bool copyFile(const std::string& from, const std::string& to, Progress& progress) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return report("read", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return report("create", to, errno);
  uint64_t total = sizeOf(in.get());
  progress.begin("copying", total);
  std::vector<uint8_t> buffer(kBufferSize);
  for (uint64_t done = 0;;) {
    ssize_t got = readFully(in.get(), buffer.data(), buffer.size());
    if (got < 0) return report("read", from, errno);
    if (got == 0) break;
    for (ssize_t written = 0; written < got;) {
      ssize_t n = ::write(out.get(), buffer.data() + written, static_cast<size_t>(got - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return report("write", to, errno);
      written += n;
    }
    done += static_cast<uint64_t>(got);
    progress.update(done);
  }
  progress.end();
  return true;
}

int64_t firstDifference(const std::string& a, const std::string& b, Progress& progress) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0) return report("read", a, errno), -2;
  Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fb.get() < 0) return report("read", b, errno), -2;
  progress.begin("comparing", sizeOf(fa.get()));
  std::vector<uint8_t> x(kBufferSize), y(kBufferSize);
  for (int64_t offset = 0;;) {
    ssize_t gx = readFully(fa.get(), x.data(), x.size());
    if (gx < 0) return report("read", a, errno), -2;
    ssize_t gy = readFully(fb.get(), y.data(), y.size());
    if (gy < 0) return report("read", b, errno), -2;
    ssize_t common = std::min(gx, gy);
    for (ssize_t i = 0; i < common; ++i) {
      if (x[static_cast<size_t>(i)] != y[static_cast<size_t>(i)]) return offset + i;
    }
    if (gx != gy) return offset + common;
    if (gx == 0) break;
    offset += gx;
    progress.update(static_cast<uint64_t>(offset));
  }
  progress.end();
  return -1;
}

bool replayRebuildsNew(const std::string& oldPath, const std::string& newPath, const std::string& patchSourcePath,
                       Progress& progress) {
  std::error_code error;
  std::string scratch = (std::filesystem::temp_directory_path(error) / "selfpatch-make-replay-XXXXXX").string();
  int fd = mkstemp(scratch.data());
  if (fd < 0) return report("create a scratch copy in", std::filesystem::path(scratch).parent_path().string(), errno);
  ::close(fd);

  bool ok = copyFile(oldPath, scratch, progress);
  if (ok) {
    progress.begin("replaying", 0);
    PatchApplier applier;
    applier.setTargetPath(platform::decodeNative(scratch));
    applier.setPatchSourcePath(platform::decodeNative(patchSourcePath));
    // The applier reports no progress of its own; the elapsed time ticks meanwhile.
    auto applied = std::async(std::launch::async, [&applier] { return applier.apply(); });
    while (applied.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) progress.tick();
    ok = applied.get();
    progress.end();
    if (!ok) std::fprintf(stderr, "the patch failed when replayed on a copy of %s\n", oldPath.c_str());
  }
  if (ok) {
    int64_t at = firstDifference(scratch, newPath, progress);
    if (at >= 0) {
      std::fprintf(stderr, "the patch does not rebuild %s from %s: the result differs at byte %lld\n",
                   newPath.c_str(), oldPath.c_str(), static_cast<long long>(at));
    }
    ok = at == -1;
  }
  std::filesystem::remove(scratch, error);
  return ok;
}
