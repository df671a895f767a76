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

// How a walk of `stream` ends. The stream lies amid other bytes of its file, as a
// patch's does between its header and its trailer; `compressed`: as a compressed
// patch's decoded commands, read back from their copy.
struct WalkEnd {
  PatchSteps::Status status = PatchSteps::Status::Failed;
  CommandReader::Status failure = CommandReader::Status::Ok;
  int steps = 0;
};

WalkEnd walkToEnd(const std::string& stream, bool compressed) {
  TempDir dir;
  std::string path = dir.file("stream");
  const std::string before = compressed ? "" : std::string(kHeaderSize, 'H');
  writeFile(path, before + stream + std::string(kTrailerSize, '\0'));
  FileStream file{platform::systemFileOps()};
  EXPECT_TRUE(file.open(toWidePath(path), platform::FileAccess::Read));
  const auto begin = static_cast<int64_t>(before.size()), length = static_cast<int64_t>(stream.size());
  CommandReader reader =
      compressed ? CommandReader::decodedCopy(file, length) : CommandReader(file, begin, begin + length);
  std::vector<uint8_t> literal(kMaxLiteralSize);
  PatchSteps steps(reader, literal.data());
  WalkEnd end;
  EXPECT_TRUE(steps.start(PatchSteps::first(begin, 0)));
  Step step;
  while ((end.status = steps.next(step)) == PatchSteps::Status::Step) ++end.steps;
  end.failure = steps.failure();
  return end;
}

// End is the stream's last byte. One with bytes after it is where damage ended the
// stream early, as when the leading Check's opcode became End or a Write that runs into
// a zero byte of the Check's operands: the walk, which checks the whole stream before
// the first change, finds the stream damaged at that End, in either version.
TEST(PatchSteps, AnEndWithBytesAfterItMakesTheStreamDamaged) {
  struct Row {
    const char* name;
    std::string stream;
    bool damaged;
    int steps;  // the steps given before the End
  };
  const std::string check = PatchWriter().check(0, "0123456789").takeStream();
  std::string flipped = check + PatchWriter().write(false, 0, "x").end().takeStream();
  flipped[0] = static_cast<char>(0x10);  // a Write of one byte at 0, then End
  const Row rows[] = {
      {"End alone", PatchWriter().end().takeStream(), false, 0},
      {"End last", PatchWriter().write(false, 0, "x").move(0, 4, 2).end().takeStream(), false, 2},
      {"a zero byte after End", PatchWriter().write(false, 0, "x").end().raw(std::string(1, '\0')).takeStream(), true, 1},
      {"a command after End", PatchWriter().end().write(false, 0, "x").end().takeStream(), true, 0},
      {"End in place of the leading Check's opcode",
       std::string(1, '\0') + check.substr(1) + PatchWriter().write(false, 0, "x").end().takeStream(), true, 0},
      {"a Write in place of the leading Check's opcode", flipped, true, 1},
  };
  for (const Row& row : rows) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (compressed ? ", compressed" : ", plain"));
      WalkEnd end = walkToEnd(row.stream, compressed);
      EXPECT_EQ(end.steps, row.steps);
      EXPECT_EQ(end.status, row.damaged ? PatchSteps::Status::Failed : PatchSteps::Status::End);
      EXPECT_EQ(end.failure, row.damaged ? CommandReader::Status::Truncated : CommandReader::Status::Ok);
    }
  }
}

}  // namespace
