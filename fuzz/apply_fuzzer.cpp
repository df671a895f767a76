// Fuzzes the applier: each input is a small target and a patch source (apply_input.h).
// The applier runs on scratch copies of both, and the run must agree with the reference
// model (apply_model.h) on the result, the printed lines and the target's bytes; so a
// malformed patch must leave the target exactly as it was. The process may not write
// files beyond kSizeLimit bytes, so a patch that asks for a huge file fails as a write
// instead of filling the disk; a run that the limit cuts short must undo itself. Any
// disagreement aborts, which the fuzzer records.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/patch_applier.h"
#include "fuzz/apply_input.h"
#include "fuzz/apply_model.h"

namespace {

// Room for moves and fills of several 1 MiB blocks.
constexpr uint64_t kSizeLimit = 4 << 20;
// Inputs beyond this are not worth a run: the patch source itself must fit the limit.
constexpr size_t kMaxInput = 1 << 20;

std::string folder;
std::string targetPath;
std::string sourcePath;
std::string outputPath;
int outputFile = -1;  // standard output, redirected here to be read back after each run
int firstFreeDescriptor = -1;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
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

std::string readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open scratch file");
  std::string bytes = readWhole(fd);
  close(fd);
  return bytes;
}

// The lowest descriptor number that is free: it stays the same from run to run unless
// the applier leaves a file open.
int lowestFreeDescriptor() {
  int fd = dup(0);
  if (fd < 0) die("dup");
  close(fd);
  return fd;
}

void removeScratch() {
  for (const std::string& path : {targetPath, sourcePath, outputPath}) unlink(path.c_str());
  rmdir(folder.c_str());
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

size_t firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

[[noreturn]] void disagree(const char* what, const ModelOutcome& expected, bool result, const std::string& out,
                           const std::string& content) {
  std::fprintf(stderr, "\n*** the applier disagrees with the model: %s\n", what);
  std::fprintf(stderr, "result: applier %d, model %d\n", result, expected.result);
  std::fprintf(stderr, "output of the applier: [%s]\nexpected: [%s]\n", out.c_str(), expected.out.c_str());
  {
    std::fprintf(stderr, "target: applier %zu bytes, model %zu bytes, first difference at %zu\n", content.size(),
                 expected.content.size(), firstDifference(content, expected.content));
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) die("getrlimit");
  limit.rlim_cur = kSizeLimit;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) die("setrlimit");

  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/apply-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  folder = pattern;
  targetPath = folder + "/target";
  sourcePath = folder + "/source";
  outputPath = folder + "/out";
  std::atexit(removeScratch);

  std::fflush(stdout);
  outputFile = open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outputFile < 0 || dup2(outputFile, STDOUT_FILENO) < 0) die("redirect standard output");
  firstFreeDescriptor = lowestFreeDescriptor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Over the limit a write must fail with EFBIG instead of the signal ending the process.
  // libFuzzer installs its own handler after initialising, so this comes at the first run.
  static const bool signalIgnored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  if (!signalIgnored) die("signal");
  if (size > kMaxInput) return -1;
  ApplyInput input = splitApplyInput(std::string_view(reinterpret_cast<const char*>(data), size));
  writeWhole(targetPath, input.target);
  writeWhole(sourcePath, input.patchSource);

  // libFuzzer may hold files of its own open across runs (new corpus units, logs), so
  // the descriptors are compared around this run alone.
  firstFreeDescriptor = lowestFreeDescriptor();
  bool result;
  {
    PatchApplier applier;
    applier.setTargetPath(wide(targetPath));
    applier.setPatchSourcePath(wide(sourcePath));
    result = applier.apply();
  }
  std::fflush(stdout);
  std::string out = readWhole(outputFile);
  if (ftruncate(outputFile, 0) != 0 || lseek(outputFile, 0, SEEK_SET) != 0) die("reset standard output");
  std::string content = readWhole(targetPath);

  ModelOutcome expected =
      modelApply(input.patchSource, std::string(input.target), targetPath, sourcePath, kSizeLimit);
  const std::string journal = targetPath + ".selfpatch-journal";
  bool journalKept = access(journal.c_str(), F_OK) == 0;
  if (!expected.commandsModelled) {
    bool patched = content.size() == expected.patchedLength && sha256Of(content) == expected.patchedDigest;
    if (result && !patched) disagree("success without the stated patched state", expected, result, out, content);
    if (!result && !journalKept && content != input.target) {
      disagree("a failed run did not undo its change", expected, result, out, content);
    }
    if (journalKept && unlink(journal.c_str()) != 0) die("remove the journal");
    if (lowestFreeDescriptor() != firstFreeDescriptor) disagree("a file was left open", expected, result, out, content);
    return 0;
  }
  if (expected.outcomeKnown) {
    if (result != expected.result) disagree("result", expected, result, out, content);
    if (out != expected.out) disagree("output", expected, result, out, content);
    if (content != expected.content) disagree("target bytes", expected, result, out, content);
    if (journalKept) disagree("a journal was left behind", expected, result, out, content);
  } else if (result) {
    if (!expected.ranThrough || content != expected.patched || journalKept) {
      disagree("success where the limit may have stopped the run", expected, result, out, content);
    }
  } else if (journalKept) {
    // The undoing hit the limit too; the next run would finish it.
    if (out.find("could not be restored yet") == std::string::npos) {
      disagree("a journal was left without saying so", expected, result, out, content);
    }
    if (unlink(journal.c_str()) != 0) die("remove the journal");
  } else if (content != input.target) {
    disagree("a failed run did not undo its change", expected, result, out, content);
  }
  if (lowestFreeDescriptor() != firstFreeDescriptor) disagree("a file was left open", expected, result, out, content);
  return 0;
}
