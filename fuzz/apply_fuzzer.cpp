// Fuzzes the applier: each input is a small target and a patch source (apply_input.h).
// The applier runs on scratch copies of both, and the run must agree with the reference
// model (apply_model.h) on the result, the printed lines and the target's bytes; so a
// malformed patch must leave the target exactly as it was. The process may not write
// files beyond kSizeLimit bytes, so a patch that asks for a huge file fails as a write
// instead of filling the disk; a run that the limit cuts short must undo itself. Any
// disagreement aborts, which the fuzzer records.

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "fuzz/apply_input.h"
#include "fuzz/apply_model.h"
#include "fuzz/fuzz_scratch.h"

namespace {

// Room for moves and fills of several 1 MiB blocks.
constexpr uint64_t kSizeLimit = 4 << 20;
// Inputs beyond this are not worth a run: the patch source itself must fit the limit.
constexpr size_t kMaxInput = 1 << 20;

std::string targetPath;
std::string sourcePath;
int firstFreeDescriptor = -1;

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
  // A UTF-8 locale, as a user's would be, so that a patch's labels print as they are.
  std::setlocale(LC_ALL, "C.UTF-8");
  std::string folder = setUpScratch("apply-fuzz", kSizeLimit);
  targetPath = folder + "/target";
  sourcePath = folder + "/source";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ignoreFileSizeSignal();
  if (size > kMaxInput) return -1;
  ApplyInput input = splitApplyInput(std::string_view(reinterpret_cast<const char*>(data), size));
  writeWhole(targetPath, input.target);
  writeWhole(sourcePath, input.patchSource);

  // libFuzzer may hold files of its own open across runs (new corpus units, logs), so
  // the descriptors are compared around this run alone.
  firstFreeDescriptor = lowestFreeDescriptor();
  bool result = applyPatch(targetPath, sourcePath);
  std::string out = takeOutput();
  std::string content = readWhole(targetPath);

  ModelOutcome expected =
      modelApply(input.patchSource, std::string(input.target), targetPath, sourcePath, kSizeLimit);
  const std::string journal = targetPath + ".selfpatch-journal";
  bool journalKept = access(journal.c_str(), F_OK) == 0;
  if (!expected.commandsModelled) {
    bool patched = content.size() == expected.patchedLength &&
                   (expected.xxh3 ? xxh3Of(content) : sha256Of(content)) == expected.patchedDigest;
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
