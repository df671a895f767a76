// The maker run in this process with each of its file calls made to fail in turn, its
// replay's included. Whatever fails, it must say why on standard error, call the run a
// failure, and leave nothing beside the inputs: neither OUT nor a temporary file. A
// failure that the run gets over must leave OUT as a run without faults leaves it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>

#include "tests/io_faults.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/maker.h"
#include "tools/maker_files.h"

namespace {

// The reason every injected failure gives: one that nothing else here would.
constexpr int kInjectedError = EDQUOT;

struct Outcome {
  bool result = false;
  std::string err;
  std::string out;  // OUT's bytes; empty when there is no OUT
  std::vector<IoFaults::Call> calls;
  int openAfter = 0;
};

struct Row {
  const char* name;
  bool compressed;
  bool verify;
};

class MakerFaultInjection : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const std::string a = pattern(64 * 1024);
    // Two blocks swapped, a run of one value, scattered changes and a longer NEW: every
    // kind of command.
    std::string b = a.substr(0, 5000) + a.substr(25000, 10000) + a.substr(5000, 20000) + a.substr(35000);
    b.replace(50000, 3000, 3000, '\x07');
    for (size_t at = 5; at < b.size(); at += 4099) b[at] = static_cast<char>(b[at] ^ 0x5A);
    writeFile(dir_.file("old"), a);
    writeFile(dir_.file("new"), b + "tail");
    writeFile(dir_.file("stub"), "a program the patch is appended to");
    options_.oldPath = dir_.file("old");
    options_.newPath = dir_.file("new");
    options_.outPath = dir_.file("out");
    options_.stubPath = dir_.file("stub");
    options_.compressed = GetParam().compressed;
    options_.verify = GetParam().verify;
  }

  Outcome run(IoFaults::Mode mode, int n) {
    // What a run before may have had to leave (see below) is not this run's.
    for (const std::string& name : strayFiles(dir_.path(), {"old", "new", "stub"})) std::remove(dir_.file(name).c_str());
    Outcome o;
    {
      IoFaults faults(mode, n, kInjectedError);
      useMakerFiles(faults.files());
      // The replay's applier prints its own lines, to standard output.
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      o.result = makePatch(options_);
      o.err = ::testing::internal::GetCapturedStderr();
      ::testing::internal::GetCapturedStdout();
      o.calls = faults.calls();
      o.openAfter = faults.openFiles();
      useMakerFiles(platform::systemFileOps());
    }
    if (fileExists(options_.outPath)) o.out = readFile(options_.outPath);
    return o;
  }

  std::string stray() const { return joined(strayFiles(dir_.path(), {"old", "new", "stub", "out"})); }

  TempDir dir_;
  MakeOptions options_;
};

std::string describe(const IoFaults::Call& c, int n) {
  return "call " + std::to_string(n) + ": " + kindName(c.kind) + (c.writable ? " (writable)" : "") +
         (c.scratch ? " (scratch)" : "") + ", size " + std::to_string(c.size);
}

TEST_P(MakerFaultInjection, EachCallFailsInTurn) {
  const Outcome clean = run(IoFaults::Mode::None, 0);
  ASSERT_TRUE(clean.result) << clean.err;
  ASSERT_EQ(clean.err, "");
  ASSERT_FALSE(clean.out.empty());
  // The maker's own files are reached, not only the replay's: the inputs are opened
  // and the stub read, OUT is written, made durable and put in place.
  std::set<IoFaults::Kind> kinds;
  for (const IoFaults::Call& c : clean.calls) kinds.insert(c.kind);
  for (IoFaults::Kind kind : {IoFaults::Kind::Open, IoFaults::Kind::Read, IoFaults::Kind::Write, IoFaults::Kind::Sync,
                              IoFaults::Kind::Close, IoFaults::Kind::SyncFolder}) {
    EXPECT_EQ(kinds.count(kind), 1u) << kindName(kind) << " is not called";
  }
  EXPECT_EQ(kinds.count(IoFaults::Kind::CreateScratch), GetParam().compressed ? 1u : 0u);

  const int total = static_cast<int>(clean.calls.size());
  int failed = 0;
  for (int n = 1; n <= total; ++n) {
    Outcome o = run(IoFaults::Mode::FailOne, n);
    ASSERT_GE(o.calls.size(), static_cast<size_t>(n));
    const IoFaults::Call& c = o.calls[static_cast<size_t>(n) - 1];
    SCOPED_TRACE(describe(c, n));
    ASSERT_TRUE(c.injected);
    EXPECT_EQ(o.openAfter, 0) << "a file was left open";
    // A temporary file whose removal fails stays; nothing else may.
    if (c.kind != IoFaults::Kind::Remove) {
      EXPECT_EQ(stray(), "") << "a temporary file was left";
    }
    // A failed write is never got over: the file would lack those bytes.
    if (c.kind == IoFaults::Kind::Write) {
      EXPECT_FALSE(o.result) << "a failed write went unnoticed";
    }
    if (o.result) {
      EXPECT_TRUE(o.out == clean.out) << "OUT differs from a run without faults";
      continue;
    }
    ++failed;
    // Once OUT has taken its name, only the sync of its folder is left to fail: OUT is
    // whole then, but not known to last.
    bool outInPlace = c.kind == IoFaults::Kind::SyncFolder && o.err.rfind("cannot sync the folder " + dir_.path(), 0) == 0;
    if (!outInPlace) {
      EXPECT_EQ(o.out, "") << "OUT was written by a run that failed";
    }
    // The maker names the file and the failed call's reason; of the replay, that it
    // failed (the applier's own lines say why).
    const std::string first = o.err.substr(0, o.err.find('\n'));
    if (first.rfind("the patch failed when replayed on a copy of ", 0) != 0) {
      EXPECT_EQ(first.rfind("cannot ", 0), 0u) << o.err;
      EXPECT_TRUE(first.ends_with(std::string(": ") + std::strerror(kInjectedError))) << "not the call's reason: " << o.err;
    }
  }
  EXPECT_GT(failed, 0);
  std::cout << "[ faults   ] " << failed << " of " << total << " failing calls fail the run\n";
}

INSTANTIATE_TEST_SUITE_P(Formats, MakerFaultInjection,
                         ::testing::Values(Row{"Compressed", true, false}, Row{"PlainAndReplayed", false, true}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
