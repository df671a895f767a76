#include "shell/patcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    EXPECT_EQ(runPatcher(c.count, c.arguments), 1) << c.count;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.count;  // no usage text, no open error
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\xE5\xA4\xB1\xE8\xB4\xA5\n") << c.count;  // 失败
  }
}

std::string runningExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string narrow(const std::wstring& path) { return std::string(path.begin(), path.end()); }

// Run by the test below in a copy of this test program: the copy is renamed while it
// runs, which the system reports at once, and the path must still be the first answer.
TEST(OwnExecutablePath, DISABLED_KeepsItsFirstAnswerWhenTheExecutableMoves) {
  const std::string first = narrow(ownExecutablePath());
  ASSERT_EQ(first, runningExecutable());
  const std::string moved = first + ".moved";
  ASSERT_EQ(std::rename(first.c_str(), moved.c_str()), 0);
  ASSERT_EQ(runningExecutable(), moved);  // a second question would get this answer
  EXPECT_EQ(narrow(ownExecutablePath()), first);
}

TEST(OwnExecutablePath, IsTheRunningExecutableAskedForOnce) {
  const std::string self = runningExecutable();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(narrow(ownExecutablePath()), self);  // the test runs from an ASCII path

  char folder[] = "/tmp/own-path-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/shell_test";
  std::filesystem::copy_file(self, copy);
  std::string command = copy + " --gtest_also_run_disabled_tests" +
                        " --gtest_filter=OwnExecutablePath.DISABLED_KeepsItsFirstAnswerWhenTheExecutableMoves" +
                        " >" + folder + "/log 2>&1";
  int status = std::system(command.c_str());
  std::ifstream log(std::string(folder) + "/log");
  std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::filesystem::remove_all(folder);
}

}  // namespace
