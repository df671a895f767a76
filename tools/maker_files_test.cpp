// An output that must not replace a file: refused when one is there at the start, and
// when one has appeared by the time the output would take its place.

#include "tools/maker_files.h"

#include <gtest/gtest.h>

#include "tests/run_program.h"

namespace {

TEST(OutputFile, WithoutReplaceAFileThatAppearsMeanwhileIsKept) {
  TempDir dir;
  const std::string destination = dir.file("out");
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing" : "not replacing");
    std::remove(destination.c_str());
    {
      OutputFile out;
      ASSERT_TRUE(out.create(destination, "", replace));
      ASSERT_TRUE(out.writeAt(0, "new", 3));
      writeFile(destination, "someone else's");
      EXPECT_EQ(out.commit(0666), replace);
    }
    EXPECT_EQ(readFile(destination), replace ? "new" : "someone else's");
    EXPECT_EQ(joined(strayFiles(dir.path(), {"out"})), "") << "the temporary file was left";
    OutputFile again;
    EXPECT_EQ(again.create(destination, "", replace), replace);
  }
}

}  // namespace
