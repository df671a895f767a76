// Fuzzes recovery from a journal. Each input cuts one of a few applies (patches the
// maker makes at start-up) after some file operation, as a process killed there would
// leave it, then edits the journal that the cut left: fields of its records set or
// nudged, records left out or written twice, header fields changed, flags and data
// bytes flipped. The edited journal is written through the journal's own writer, so
// every record carries a valid checksum and recovery has to deal with what the records
// say. Then the program runs again on the target. Whatever the journal says, it must
// not crash, hang or leave a file open, it must never report success for a file that
// is not the patched one, and it must never delete the journal of a file that is
// neither the original nor the patched one. A journal left as the cut left it must be recovered:
// success, the patched file, no journal left.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "fuzz/journal_input.h"
#include "tests/crash_sim.h"
#include "tests/journal_image.h"
#include "tests/test_bytes.h"
#include "tools/maker.h"

namespace {

// Room for the scenarios' files, their journals and the undo of a forged length.
constexpr uint64_t kSizeLimit = 16 << 20;
constexpr size_t kMaxEdits = 64;

struct Scenario {
  std::string oldContent;
  std::string newContent;
  std::string patchSource;
  size_t operations = 0;  // file operations of a run that is not cut
};

std::string folder;
std::string targetPath;
std::string journalPath;
std::string sourcePath;
std::vector<Scenario> scenarios;

// Through the crash recorder's table while one records, else straight to the system.
bool apply(const platform::FileOps& files = platform::systemFileOps()) {
  return applyPatch(targetPath, sourcePath, files);
}

// `format`: "1.0", "2.0" or "2.1", as the maker's --format.
Scenario makeScenario(std::string oldContent, std::string newContent, const std::string& format) {
  Scenario s{std::move(oldContent), std::move(newContent), {}, 0};
  MakeOptions options;
  options.oldPath = folder + "/old";
  options.newPath = folder + "/new";
  options.outPath = folder + "/patch";
  options.replaceExisting = true;  // each scenario makes its patch again
  options.compressed = format != "1.0";
  options.digest = format == "2.1" ? platform::DigestKind::Xxh3 : platform::DigestKind::Sha256;
  writeWhole(options.oldPath, s.oldContent);
  writeWhole(options.newPath, s.newContent);
  if (!makePatch(options)) die("make a scenario's patch");
  s.patchSource = "host" + readWhole(options.outPath);
  return s;
}

// Patches whose runs take several batches: moves both ways over more than a chunk (so
// that moves stash), a block parked past the end, growth, shrinking, and Adds.
void makeScenarios() {
  const std::string a = pattern(700000);
  const std::string b = pattern(60000, 7);
  std::string shifted = a.substr(0, 50000) + b.substr(0, 20000) + a.substr(50000, 560000) + a.substr(630000);
  for (size_t i = 80000; i < shifted.size(); i += 61) shifted[i] = static_cast<char>(shifted[i] + 3);
  std::string swapped = a.substr(0, 30000) + a.substr(330000, 200000) + a.substr(230000, 100000) +
                        a.substr(30000, 200000) + a.substr(530000) + b;
  std::string shrunk = a.substr(0, 100000) + std::string(20000, 'z') + a.substr(350000);
  scenarios.push_back(makeScenario(a, shifted, "2.0"));
  scenarios.push_back(makeScenario(a, swapped, "2.0"));
  scenarios.push_back(makeScenario(a, shrunk, "2.0"));
  scenarios.push_back(makeScenario(a, shifted, "1.0"));
  // 2.1 records the original by XXH3-128 in the journal, and recovery checks by it.
  scenarios.push_back(makeScenario(a, swapped, "2.1"));
  for (Scenario& s : scenarios) {
    writeWhole(sourcePath, s.patchSource);
    writeWhole(targetPath, s.oldContent);
    CrashRecorder recorder;
    if (!apply(CrashRecorder::files()) || readWhole(targetPath) != s.newContent) die("a scenario's patch does not apply");
    s.operations = recorder.operations().size();
  }
  takeOutput();
}

void flip(JournalImage& image, JournalImage::Record& record, const JournalEdit& edit) {
  if (record.r.type == RecordType::Begin && edit.field % 2 == 0) {
    BatchBegin& b = record.r.begin;
    size_t which = edit.value % (b.extents.size() + 2);
    if (which == 0) {
      b.phase = b.phase == BatchPhase::Forward ? BatchPhase::Rollback : BatchPhase::Forward;
    } else if (which == 1) {
      b.joined = !b.joined;
    } else {
      b.extents[which - 2].inUndo = !b.extents[which - 2].inUndo;
    }
    return;
  }
  if (record.r.type == RecordType::InvPieces && edit.field % 2 == 0) {
    record.r.piecesHead.overCopy = !record.r.piecesHead.overCopy;
    return;
  }
  std::string& bytes = !record.data.empty() ? record.data : image.stash;
  if (!bytes.empty()) bytes[(edit.value >> 8) % bytes.size()] ^= static_cast<char>(1 + (edit.value >> 56) % 255);
}

void applyEdit(JournalImage& image, const JournalEdit& edit) {
  if (edit.kind == EditKind::Header) {
    // A stash size that would put the log out of the size limit only fails the write.
    int64_t value = static_cast<int64_t>(edit.value % (kSizeLimit / 4));
    (edit.field % 2 == 0 ? image.header.originalLength : image.header.stashSize) = value;
    return;
  }
  if (image.records.empty()) return;
  size_t index = edit.record % image.records.size();
  JournalImage::Record& record = image.records[index];
  switch (edit.kind) {
    case EditKind::Set:
    case EditKind::Nudge: {
      std::vector<int64_t*> fields = journalRecordFields(record.r);
      if (fields.empty()) return;
      int64_t* field = fields[edit.field % fields.size()];
      if (edit.kind == EditKind::Set) {
        *field = static_cast<int64_t>(edit.value);
      } else {
        *field = static_cast<int64_t>(static_cast<uint64_t>(*field) + static_cast<uint64_t>(static_cast<int8_t>(edit.value)));
      }
      return;
    }
    case EditKind::Drop:
      image.records.erase(image.records.begin() + static_cast<std::ptrdiff_t>(index));
      return;
    case EditKind::Repeat:
      if (image.records.size() < 4096) image.records.insert(image.records.begin() + static_cast<std::ptrdiff_t>(index), record);
      return;
    case EditKind::Flip:
      flip(image, record, edit);
      return;
    case EditKind::Header:
    case EditKind::Count:
      break;
  }
}

[[noreturn]] void fail(const char* what, const std::string& out) {
  std::fprintf(stderr, "\n*** %s\noutput of the run: [%s]\n", what, out.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = setUpScratch("journal-fuzz", kSizeLimit);
  targetPath = folder + "/target";
  journalPath = targetPath + ".selfpatch-journal";
  sourcePath = folder + "/source";
  ignoreFileSizeSignal();
  makeScenarios();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ignoreFileSizeSignal();
  if (size < kJournalInputHead || size > kJournalInputHead + kMaxEdits * kEditSize) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const Scenario& scenario = scenarios[static_cast<uint8_t>(input[0]) % scenarios.size()];
  const size_t cut = little_endian::load(input.substr(1, 2)) * (scenario.operations + 1) / 65536;
  const size_t edits = (size - kJournalInputHead) / kEditSize;

  writeWhole(sourcePath, scenario.patchSource);
  writeWhole(targetPath, scenario.oldContent);
  unlink(journalPath.c_str());
  {
    CrashRecorder recorder(static_cast<int>(cut));
    apply(CrashRecorder::files());
  }
  takeOutput();

  const int firstFree = lowestFreeDescriptor();
  if (edits > 0 && access(journalPath.c_str(), F_OK) == 0) {
    JournalImage image;
    if (readJournalImage(wide(journalPath), image)) {
      for (size_t i = 0; i < edits; ++i) {
        applyEdit(image, readJournalEdit(input.substr(kJournalInputHead + i * kEditSize, kEditSize)));
      }
      // A forged stash size may put the log past the size limit.
      if (!writeJournalImage(wide(journalPath), image)) {
        unlink(journalPath.c_str());
        takeOutput();
        return 0;
      }
    }
  }

  bool result = apply();
  std::string out = takeOutput();
  std::string content = readWhole(targetPath);
  bool journalKept = access(journalPath.c_str(), F_OK) == 0;
  if (result && content != scenario.newContent) fail("success reported for a file that is not the patched one", out);
  if (edits == 0 && (!result || journalKept)) fail("the journal of a cut run was not recovered", out);
  // The journal is the one way back from a file that is neither: it may go only with
  // the file at one end of the update.
  if (!journalKept && content != scenario.oldContent && content != scenario.newContent) {
    fail("the journal is gone and the file is neither the original nor the patched one", out);
  }
  if (lowestFreeDescriptor() != firstFree) fail("a file was left open", out);
  unlink(journalPath.c_str());
  return 0;
}
