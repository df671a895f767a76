/*
 * Prepares the files of a table row, fills in placeholders, and compares the target with the row
 * after the run.
 */
#include "tests/end_to_end.h"

#include <gtest/gtest.h>

#include "tools/patch_writer.h"
#include "tests/run_program.h"

std::string substitute(std::string s, const Substitutions& values) {
  for (const auto& [key, value] : values) {
    // The search restarts at the front after each replacement, so a value must not contain its own
    // key; a later key is also replaced inside values put in earlier.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

bool prepareRow(const EndToEndRow& row, const std::string& program, const std::string& exe, const std::string& target) {
  bool ok = writePatchedExecutable(program, row.patch, exe);
  EXPECT_TRUE(ok) << "cannot write " << exe;
  if (ok && row.createTarget) writeFile(target, row.before);
  return ok;
}

void expectTargetAfter(const EndToEndRow& row, const std::string& target) {
  if (!row.createTarget) {
    EXPECT_FALSE(fileExists(target)) << "the program created the target";
    return;
  }
  std::string after = readFile(target);
  EXPECT_EQ(after.size(), row.after.size());
  EXPECT_TRUE(after == row.after) << "the target's content differs";
}
