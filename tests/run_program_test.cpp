// Killing a running program at a point: the helper of the real-process crash tests.

#include "tests/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

using std::chrono::microseconds;

TEST(RunUntilKilled, KillsAtTheFirstPointReachedAndOnlyThen) {
  TempDir dir;
  const std::string grows = dir.file("grows");
  // Appends to a file without end, or sleeps long (exec: no child outlives the kill
  // holding the output pipes); only the kill can end either.
  const std::string appender = "while :; do echo 0123456789 >> " + grows + "; done";
  struct Case {
    const char* what;
    std::string script;
    KillPoint when;
    int signal;
    int exitCode;
  } cases[] = {
      {"file reaches its size", appender, {microseconds(-1), grows, 5000}, SIGKILL, -1},
      {"time is up", "exec sleep 30", {microseconds(50000), "", 0}, SIGKILL, -1},
      {"the file is watched, the time is up first", "exec sleep 30", {microseconds(50000), grows, 1}, SIGKILL, -1},
      {"ends on its own first", "echo done; exit 3", {microseconds(30000000), "", 0}, 0, 3},
  };
  for (const Case& c : cases) {
    ProgramResult r = runUntilKilled("/bin/sh", {"-c", c.script}, c.when);
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
  }
  // Killed once the size was reached, not before.
  EXPECT_GE(readFile(grows).size(), 5000u);
  EXPECT_EQ(runUntilKilled("/bin/sh", {"-c", "echo done"}, {}).out, "done\n");
}

}  // namespace
