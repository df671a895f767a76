// A representative patch, plain and compressed, applied with every I/O call made to fail
// in turn, with every call from some point on failing, and with every read coming back
// short. Whatever
// fails, the applier must report it and never call a target that is not in the patched
// state a success; the target must be as it was, or, when the undoing itself failed,
// the journal must be kept and a later run must bring the target to the patched state.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <set>

#include "engine/patch_applier.h"
#include "shell/console_lines.h"
#include "tests/apply_rows.h"
#include "tools/patch_writer.h"
#include "tests/io_faults.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"

namespace {

// Bytes that compress to almost nothing, so that decoding them costs little.
const std::string& longWrites() {
  static const std::string bytes = std::string(LzmaSource::kRingSize + 64 * 1024, 'L') + "end";
  return bytes;
}

// Every kind of command, moves and fills across chunk boundaries, writes that are
// gathered in the write window and writes past the end.
// With `compressed`, an Add onto bytes the first move put in place, and at the end
// `longWrites`: commands longer than the decoder's ring, which the run reads back from
// a copy.
PatchWriter& addCommands(PatchWriter& p, bool compressed = false) {
  p.move(kMiB + 100, 200, kMiB + 5);  // toward the start, two chunks
  if (compressed) p.writeWithOpcode(addOpcodeFor(0x10), 200, "\x01\xFF");
  p.move(300, 2 * kMiB, 3 * kMiB / 2)  // toward the end, growing the file to 3.5 MiB
      .fill(500, 70000, 0xAB)
      .write(true, 3, "relative")  // counts from the end of the fill
      .write(false, 150, "abs")
      .write(false, 1000, "xyz")
      .write(false, 1010, "uv")  // leaves a gap in the write window
      .check(0, "not leading")   // skipped
      .resize(3 * kMiB + 7)
      .write(false, 3 * kMiB + 20, "past the end");
  if (compressed) writeLong(p, kMiB, longWrites());
  return p.end();
}

struct Outcome {
  bool result = false;
  std::string out;
  std::string content;
  std::vector<IoFaults::Call> calls;
  int openAfter = 0;
};

// The parameter: the patch is the compressed version (whose run reads the decoded
// commands back from a scratch file), with an Add over moved bytes as well.
class ApplierFaultInjection : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    target_ = dir_.file("target");
    source_ = dir_.file("source");
    original_ = pattern(5 * kMiB / 2);
    // The patched state is what a run without faults leaves; the leading Check records
    // then hold every later run to it: an unchanged region, which matches, and the whole
    // file, which does not match before the patch.
    PatchWriter commands;
    writeFile(source_, "host" + addCommands(commands).finish());
    writeFile(target_, original_);
    ASSERT_TRUE(apply().result);
    expected_ = readFile(target_);
    if (GetParam()) {
      PatchWriter commands;
      addCommands(commands, true);
      expected_[200] = static_cast<char>(expected_[200] + 1);
      expected_[201] = static_cast<char>(expected_[201] - 1);
      expected_.replace(kMiB, longWrites().size(), longWrites());
      writeFile(source_, "host" + compressedPatchFor(original_, expected_, commands.takeStream()));
      return;
    }
    PatchWriter full;
    full.check(0, original_.substr(0, 100)).check(0, expected_);
    writeFile(source_, "host" + addCommands(full).finish());
  }

  Outcome run(IoFaults::Mode mode, int n) {
    writeFile(target_, original_);
    std::remove(journal().c_str());
    IoFaults faults(mode, n);
    Outcome o = apply();
    o.calls = faults.calls();
    o.openAfter = faults.openFiles();
    o.content = readFile(target_);
    return o;
  }

  // The lines a failure may print: one of them, once.
  std::set<std::string> failureLines() const {
    std::set<std::string> lines;
    for (const std::string& path : {target_, source_}) {
      for (const char* text : {"ERROR: open file %s failed\n\n", "ERROR: read file %s failed\n\n"}) {
        lines.insert(substitute(text, path));
      }
    }
    for (const char* text : {"ERROR: write file %s failed\n\n", "ERROR: not enough memory to patch %s\n\n",
                             "ERROR: %s does not match the patched state\n\n", "ERROR: lock file %s failed\n\n",
                             // a short read of the target, to the compressed version's test of it
                             "ERROR: %s is neither the file this patch was made for nor its patched state; it was "
                             "left as it was\n\n"}) {
      lines.insert(substitute(text, target_));
    }
    for (const char* text : {"ERROR: open file %s failed\n\n", "ERROR: read file %s failed\n\n",
                             "ERROR: write file %s failed\n\n", "ERROR: delete file %s failed\n\n"}) {
      lines.insert(substitute(text, journal()));
    }
    // A short read of the patch source looks like a patch cut short.
    for (const char* text : {"ERROR: not support patch file %s\n\n", "ERROR: damaged patch file %s\n\n"}) {
      lines.insert(substitute(text, source_));
    }
    return lines;
  }

  // The design absorbs some failures: without its buffers a stream reads and writes
  // directly, the read-only patch source has nothing to lose when its close fails, and
  // without a whole copy of the decoded commands the run decodes them again.
  static bool absorbed(const IoFaults::Call& c) {
    if (c.kind == IoFaults::Kind::CreateScratch) return true;
    if (c.scratch && (c.kind == IoFaults::Kind::Write || c.kind == IoFaults::Kind::Close)) return true;
    if (c.kind == IoFaults::Kind::Allocate) return c.size == FileStream::kWindowSize || c.size == FileStream::kReadAheadSize;
    // Free space that cannot be asked for is not known to be short, nor a target's holes
    // known to need room: a full disk is still found, and undone, on the way.
    if (c.kind == IoFaults::Kind::FreeSpace || c.kind == IoFaults::Kind::AllocatedSize) return true;
    return c.kind == IoFaults::Kind::Close && !c.writable;
  }

  std::string journal() const { return target_ + ".selfpatch-journal"; }

  // Holds one faulty run to the rules. A failed call must end the run unless the design
  // absorbs it; a short read need not, as long as the outcome is right.
  void expectSound(const Outcome& o, bool failuresMustShow) {
    bool onlyAbsorbed = true;
    bool anyInjected = false;
    for (const IoFaults::Call& c : o.calls) {
      if (!c.injected) continue;
      anyInjected = true;
      onlyAbsorbed = onlyAbsorbed && absorbed(c);
    }
    EXPECT_EQ(o.openAfter, 0) << "a file was left open";
    if (o.result) {
      EXPECT_TRUE(!failuresMustShow || !anyInjected || onlyAbsorbed) << "success reported over a failure";
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(o.content == expected_) << "success reported for a target that is not in the patched state";
      return;
    }
    std::string first = o.out.substr(0, o.out.find("\n\n") + 2);
    EXPECT_EQ(failureLines().count(first), 1u) << "unexpected output: " << o.out;
    bool kept = fileExists(journal());
    if (o.out.find("could not be restored yet") != std::string::npos) {
      EXPECT_TRUE(kept) << o.out;
    }
    if (!kept) {
      // Either undone, or committed with a failure after the commit (the journal's
      // removal unconfirmed, or the target's close).
      bool committed = o.content == expected_;
      EXPECT_TRUE(o.content == original_ || committed) << "a failure left the target changed: " << o.out;
      return;
    }
    // What the undoing could not finish, the next run does.
    Outcome again = apply();
    EXPECT_TRUE(again.result) << again.out;
    EXPECT_TRUE(readFile(target_) == expected_) << "the next run did not bring the patched state";
    EXPECT_FALSE(fileExists(journal()));
  }

  std::string target_, source_, original_, expected_;

 private:
  TempDir dir_;

  static std::string substitute(const char* text, const std::string& path) {
    std::string s(text);
    return s.replace(s.find("%s"), 2, path);
  }

  // Through the fault injection's table, which passes every call on while no IoFaults
  // object lives.
  Outcome apply() const {
    PatchApplier applier(IoFaults::files(), consoleLines());
    applier.setTargetPath(toWidePath(target_));
    applier.setPatchSourcePath(toWidePath(source_));
    ::testing::internal::CaptureStdout();
    Outcome o;
    o.result = applier.apply();
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
  }
};

std::string describe(const Outcome& o, int n) {
  const IoFaults::Call& c = o.calls[static_cast<size_t>(n) - 1];
  return "call " + std::to_string(n) + ": " + kindName(c.kind) + (c.writable ? " (target)" : "") + ", size " +
         std::to_string(c.size);
}

TEST_P(ApplierFaultInjection, TheCleanRunUsesEveryKindOfCall) {
  Outcome clean = run(IoFaults::Mode::None, 0);
  EXPECT_TRUE(clean.result);
  EXPECT_EQ(clean.out, "");
  EXPECT_TRUE(clean.content == expected_);
  std::set<IoFaults::Kind> kinds;
  for (const IoFaults::Call& c : clean.calls) kinds.insert(c.kind);
  // Only a compressed patch has commands to decode once and read back.
  size_t all = static_cast<size_t>(IoFaults::Kind::Allocate) + 1;
  EXPECT_EQ(kinds.size(), GetParam() ? all : all - 1) << "the patch no longer reaches every kind of call";
  // ... and reads them there instead of decoding them again.
  bool readBack = false;
  for (const IoFaults::Call& c : clean.calls) readBack = readBack || (c.scratch && c.kind == IoFaults::Kind::Read);
  EXPECT_EQ(readBack, GetParam());
}

TEST_P(ApplierFaultInjection, EachCallFailsInTurn) {
  const Outcome clean = run(IoFaults::Mode::None, 0);
  const int total = static_cast<int>(clean.calls.size());
  int runs = 0;
  for (IoFaults::Mode mode : {IoFaults::Mode::FailOne, IoFaults::Mode::FailFrom}) {
    for (int n = 1; n <= total; ++n) {
      Outcome o = run(mode, n);
      SCOPED_TRACE((mode == IoFaults::Mode::FailOne ? "only " : "from ") + describe(o, n));
      ASSERT_TRUE(o.calls[static_cast<size_t>(n) - 1].injected);
      expectSound(o, true);
      ++runs;
    }
  }
  std::cout << "[ faults   ] " << runs << " runs with failing calls, " << total << " calls in a clean run\n";
}

TEST_P(ApplierFaultInjection, EachReadComesBackShort) {
  const Outcome clean = run(IoFaults::Mode::None, 0);
  int reads = 0;
  for (const IoFaults::Call& c : clean.calls) reads += c.kind == IoFaults::Kind::Read;
  int shortened = 0;
  for (int n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    Outcome o = run(IoFaults::Mode::ShortRead, n);
    // A short read tells the reader that the file ends there: the run may go on, so the
    // target may change, but its outcome must still be sound.
    expectSound(o, false);
    for (const IoFaults::Call& c : o.calls) shortened += c.injected;
  }
  EXPECT_GT(shortened, 0);
  std::cout << "[ faults   ] " << shortened << " short reads of " << reads << "\n";
}

INSTANTIATE_TEST_SUITE_P(Versions, ApplierFaultInjection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Compressed" : "Plain"; });

}  // namespace
