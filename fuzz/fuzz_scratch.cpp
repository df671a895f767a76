#include "fuzz/fuzz_scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/patch_applier.h"
#include "shell/console_lines.h"

namespace {

std::string folder;
int outputFile = -1;

// Reads by explicit offset, so the descriptor's own position, which standard output shares after
// dup2, stays put.
std::string readWhole(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0) die("read scratch file");
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

void removeFolder() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem_error, which in an exit
  // handler would end in std::terminate.
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

void die(const char* what) {
  std::perror(what);
  std::abort();
}

std::string setUpScratch(const char* name, uint64_t sizeLimit) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) die("getrlimit");
  limit.rlim_cur = sizeLimit;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) die("setrlimit");

  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  folder = pattern;
  std::atexit(removeFolder);

  // Text still buffered here would otherwise land in the scratch file and count as the first run's
  // output.
  std::fflush(stdout);
  outputFile = open((folder + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outputFile < 0 || dup2(outputFile, STDOUT_FILENO) < 0) die("redirect standard output");
  return folder;
}

void ignoreFileSizeSignal() {
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) die("signal");
}

void writeWhole(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open scratch file");
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die("write scratch file");
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) die("close scratch file");
}

std::string readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open scratch file");
  std::string bytes = readWhole(fd);
  close(fd);
  return bytes;
}

std::string takeOutput() {
  std::fflush(stdout);
  std::string out = readWhole(outputFile);
  // Both steps are needed: after 100 bytes of output, truncating alone would leave the next write
  // at offset 100, behind a gap of zero bytes.
  if (ftruncate(outputFile, 0) != 0 || lseek(outputFile, 0, SEEK_SET) != 0) die("reset standard output");
  return out;
}

int lowestFreeDescriptor() {
  // dup picks the lowest unused number: with 0 to 4 open it gives 5. Descriptor 0 must be open.
  int fd = dup(0);
  if (fd < 0) die("dup");
  close(fd);
  return fd;
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool applyPatch(const std::string& targetPath, const std::string& sourcePath, const platform::FileOps& files) {
  PatchApplier applier(files, consoleLines());
  applier.setTargetPath(wide(targetPath));
  applier.setPatchSourcePath(wide(sourcePath));
  return applier.apply();
}
