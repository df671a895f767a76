#include "tools/cli_options.h"

#include <gtest/gtest.h>

namespace {

TEST(CliOptions, ParsesEachForm) {
  struct Row {
    std::vector<std::string> args;
    bool ok;
    CliOptions::Action action;
    std::string detail;  // the error, or a summary of what was parsed
  };
  auto summary = [](const CliOptions& o) {
    return o.oldPath + "|" + o.newPath + "|" + o.outPath + "|" + o.stubPath + "|" + (o.patchOnly ? "p" : "") +
           (o.verify ? "" : "n") + (o.compressed ? "" : "1") + (o.force ? "f" : "") + o.commandsCopyPath + "|" + o.inspectPath +
           (o.list ? "+list" : "");
  };
  using A = CliOptions::Action;
  const std::vector<Row> rows = {
      {{"a", "b", "-o", "c"}, true, A::Make, "a|b|c|||"},
      {{"-o", "c", "a", "b", "--stub", "s.exe", "--no-verify"}, true, A::Make, "a|b|c|s.exe|n|"},
      {{"a", "b", "--output", "c", "--patch-only"}, true, A::Make, "a|b|c||p|"},
      {{"-o", "c", "--", "-a", "b"}, true, A::Make, "-a|b|c|||"},
      {{"a", "b", "-o", "c", "--format", "1.0"}, true, A::Make, "a|b|c||1|"},
      {{"a", "b", "-o", "c", "--format", "2.0", "--save-commands", "k"}, true, A::Make, "a|b|c||k|"},
      {{"a", "b", "-o", "c", "--format", "1.1"}, false, A::Make, "unknown patch format 1.1 (1.0, 2.0 or 2.1)"},
      {{"a", "b", "-o", "c", "--format", "1.0", "--save-commands", "k"}, false, A::Make,
       "--save-commands needs --format 2.0"},
      {{"a", "b", "--output=c", "--stub=s=1"}, true, A::Make, "a|b|c|s=1||"},
      {{"a", "b", "--output=", "c"}, false, A::Make, "expected OLD and NEW"},
      {{"a", "b", "-o", "c", "--patch-only=yes"}, false, A::Make, "unknown option --patch-only=yes"},
      {{"a", "b", "-o", "c", "-f"}, true, A::Make, "a|b|c||f|"},
      {{"--force", "a", "b", "-o", "c", "--patch-only"}, true, A::Make, "a|b|c||pf|"},
      {{"a", "b", "-o", "c", "--force=yes"}, false, A::Make, "unknown option --force=yes"},
      {{"inspect", "f", "-f"}, false, A::Make, "unknown option -f"},
      {{"inspect", "f", "--list"}, true, A::Inspect, "|||||f+list"},
      {{"a", "--help"}, true, A::Help, ""},
      {{"--version"}, true, A::Version, ""},
      {{"a", "b"}, false, A::Make, "no output file given (-o OUT)"},
      {{"a", "-o", "c"}, false, A::Make, "expected OLD and NEW"},
      {{"a", "b", "c", "-o", "d"}, false, A::Make, "expected OLD and NEW"},
      {{"a", "b", "-o"}, false, A::Make, "option -o needs a value"},
      {{"a", "b", "-o", "c", "-x"}, false, A::Make, "unknown option -x"},
      {{"a", "b", "-o", "c", "--patch-only", "--stub", "s"}, false, A::Make, "--patch-only and --stub exclude each other"},
      {{"a", "b", "-o", "c", "--name", "Example 1.3", "--old-name=Example 1.2"}, true, A::Make, "a|b|c|||"},
      {{"a", "b", "-o", "c", "--format", "1.0", "--name", "X"}, false, A::Make,
       "--name and --old-name need --format 2.0"},
      {{"a", "b", "-o", "c", "--old-name", "a\tb"}, false, A::Make,
       "a name must be UTF-8 text of at most 255 bytes without control characters: a\tb"},
      {{"a", "b", "-o", "c", "--name", std::string(256, 'x')}, false, A::Make,
       "a name must be UTF-8 text of at most 255 bytes without control characters: " + std::string(256, 'x')},
      {{"inspect"}, false, A::Make, "inspect takes one file"},
      {{"inspect", "f", "-o", "x"}, false, A::Make, "unknown option -o"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CliOptions options;
    std::string error;
    ASSERT_EQ(parseCli(row.args, options, error), row.ok) << error;
    if (!row.ok) {
      EXPECT_EQ(error, row.detail);
      continue;
    }
    EXPECT_EQ(options.action, row.action);
    if (row.action == A::Make || row.action == A::Inspect) {
      EXPECT_EQ(summary(options), row.detail);
    }
  }
}

}  // namespace
