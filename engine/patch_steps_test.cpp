#include "engine/patch_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/command_reader.h"
#include "tests/run_program.h"
#include "tools/patch_writer.h"

namespace {

// What a walk of the whole stream counts as destroyed on a file `length` bytes long:
// what an undo journal must hold.
int64_t destroyedByWalk(const std::string& stream, int64_t length) {
  TempDir dir;
  std::string path = dir.file("stream");
  writeFile(path, stream);
  FileStream file{platform::systemFileOps()};
  EXPECT_TRUE(file.open(toWidePath(path), platform::FileAccess::Read));
  CommandReader reader(file, 0, static_cast<int64_t>(stream.size()));
  std::vector<uint8_t> literal(kMaxLiteralSize);
  PatchSteps steps(reader, literal.data());
  EXPECT_TRUE(steps.start(PatchSteps::first(0, 0)));
  int64_t destroyed = 0;
  for (;;) {
    Step whole;
    int64_t count = 0;
    PatchSteps::Status status = steps.nextCommand(whole, count);
    if (status != PatchSteps::Status::Step) {
      EXPECT_EQ(status, PatchSteps::Status::End);
      return destroyed;
    }
    destroyed += destroyedBytes(whole, length);
    length = lengthAfter(whole, length);
  }
}

// A move in pieces, as the maker gives a long one with fix-ups between them, destroys
// what the whole move would: each piece overwrites what the pieces before it moved
// away already. Pieces that do not continue one another are separate moves.
TEST(PatchSteps, MovesInPiecesDestroyWhatTheWholeMoveWould) {
  struct Row {
    const char* name;
    std::function<void(PatchWriter&)> commands;
    int64_t destroyed;
  };
  const Row rows[] = {
      // 1000 bytes 100 toward the end: the 100 past the source are lost.
      {"one move", [](PatchWriter& p) { p.move(0, 100, 1000); }, 100},
      {"two pieces, the top one first", [](PatchWriter& p) { p.move(500, 600, 500).move(0, 100, 500); }, 100},
      {"fix-ups between the pieces",
       [](PatchWriter& p) { p.move(500, 600, 500).write(false, 700, "x").move(0, 100, 500).write(false, 200, "y"); },
       102},
      // Toward the start, the pieces go up from the bottom.
      {"two pieces toward the start", [](PatchWriter& p) { p.move(100, 0, 500).move(600, 500, 500); }, 100},
      // The bottom piece first overwrites the top one's source before it is read: that
      // is not one move, and its pieces keep nothing for each other.
      {"two pieces in the other order", [](PatchWriter& p) { p.move(0, 100, 500).move(500, 600, 500); }, 200},
      {"pieces with different shifts", [](PatchWriter& p) { p.move(500, 600, 500).move(0, 101, 500); }, 201},
      // What the first piece placed may be cut off: the run ends there.
      {"a length change between the pieces",
       [](PatchWriter& p) { p.move(500, 600, 500).resize(2000).move(0, 100, 500); }, 200},
  };
  for (const Row& row : rows) {
    PatchWriter p(2, 0, 0);
    row.commands(p);
    p.end();
    EXPECT_EQ(destroyedByWalk(p.takeStream(), 2000), row.destroyed) << row.name;
  }
}

}  // namespace
