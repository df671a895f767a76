#include "shell/patcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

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
    EXPECT_EQ(runPatcher(c.count, c.arguments), 1) << c.count;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kUsageLine) + "\n\n") << c.count;  // no open error
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\xE5\xA4\xB1\xE8\xB4\xA5\n") << c.count;  // 失败
  }
}

TEST(OwnExecutablePath, IsTheRunningExecutableAndStaysCached) {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::wstring& first = ownExecutablePath();
  EXPECT_EQ(first, std::wstring(buffer, buffer + n));  // the test runs from an ASCII path
  EXPECT_EQ(&ownExecutablePath(), &first);
}

}  // namespace
