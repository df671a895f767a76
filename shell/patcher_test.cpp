#include "shell/patcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/end_to_end.h"

namespace {

TEST(RunPatcher, AnyArgumentCountButOnePathFailsWithoutTouchingAFile) {
  const wchar_t* none[] = {L"selfpatch"};
  const wchar_t* two[] = {L"selfpatch", L"/nonexistent/a", L"/nonexistent/b"};
  struct Case {
    int count;
    const wchar_t* const* arguments;
  } cases[] = {{1, none}, {3, two}, {0, none}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runPatcher(c.count, c.arguments, platform::systemFileOps()), 1) << c.count;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kUsageLine) + "\n\n") << c.count;  // no open error
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\xE5\xA4\xB1\xE8\xB4\xA5\n") << c.count;  // 失败
  }
}

std::string runningExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string narrow(const std::wstring& path) { return std::string(path.begin(), path.end()); }

// Run instead of the tests when a copy of this program is started by the test below with
// kMoveSelf set: the copy renames itself, which the system reports at once, and the path
// must still be the first answer. Exits 0 when it is, 1 otherwise.
constexpr char kMoveSelf[] = "SHELL_TEST_MOVE_SELF";
const int kMoveSelfHelper = [] {
  if (std::getenv(kMoveSelf) == nullptr) return 0;
  const std::string first = narrow(ownExecutablePath());
  const std::string moved = first + ".moved";
  bool asked = first == runningExecutable();
  bool renamed = std::rename(first.c_str(), moved.c_str()) == 0 && runningExecutable() == moved;
  bool kept = narrow(ownExecutablePath()) == first;
  std::printf("first answer right: %d, moved: %d, first answer kept: %d\n", asked, renamed, kept);
  std::exit(asked && renamed && kept ? 0 : 1);
}();

TEST(OwnExecutablePath, IsTheRunningExecutableAskedForOnce) {
  const std::string self = runningExecutable();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(narrow(ownExecutablePath()), self);  // the test runs from an ASCII path

  char folder[] = "/tmp/own-path-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/shell_test";
  std::filesystem::copy_file(self, copy);
  std::string command = std::string(kMoveSelf) + "=1 " + copy + " >" + folder + "/log 2>&1";
  int status = std::system(command.c_str());
  std::ifstream log(std::string(folder) + "/log");
  std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  std::filesystem::remove_all(folder);
}

}  // namespace
