// Where the patch is found at the end of a file, and why it is not: one row per way the
// walk back from the trailer can end.

#include "engine/patch_container.h"

#include <gtest/gtest.h>

#include "common/little_endian.h"
#include "tests/apply_rows.h"
#include "tests/run_program.h"
#include "tests/test_bytes.h"
#include "tools/patch_writer.h"

namespace {

const std::string kHost = "host program";

std::string trailerOf(uint64_t distance) {
  std::string out;
  little_endian::append(out, distance, 8);
  return out;
}

std::string onePatch(uint8_t major = 1, uint8_t minor = 0, uint8_t patch = 0) {
  return PatchWriter(major, minor, patch).write(false, 0, "x").end().finish();
}

// The patch with header byte `index` replaced.
std::string withHeaderByte(size_t index, char value) {
  std::string p = onePatch();
  p[index] = value;
  return p;
}

std::string compressedOne() {
  return compressedPatchFor("0123456789", "x123456789", PatchWriter().write(false, 0, "x").end().takeStream());
}

struct Row {
  const char* name;
  std::string file;
  ContainerFault fault;
  // Where the walk put the header and the stream; -1: past the host, as a whole patch.
  int64_t headerAt = -1;
  int64_t streamBegin = -1;
  int64_t streamEnd = -1;
  // For a found 2.0 patch: what reading its preamble finds.
  ContainerFault preamble = ContainerFault::None;
};

std::vector<Row> rows() {
  const int64_t host = static_cast<int64_t>(kHost.size());
  const std::string plain = kHost + onePatch();
  const int64_t plainEnd = static_cast<int64_t>(plain.size()) - kTrailerSize;
  // A header whose 16 bytes run 3 bytes into its own trailer.
  const std::string overlapping = kHost + std::string("3PS\0\x01\0\0\0\x23\0\xff", 11) + trailerOf(19);
  const int64_t overlapAt = host;
  std::vector<Row> r;
  r.push_back({"shorter than a trailer", "host", ContainerFault::NoTrailer, 0, 0, 0});
  r.push_back({"trailer of 0", kHost + zeros(8), ContainerFault::TrailerZero, 0, 0, 0});
  r.push_back({"trailer past the start", kHost + trailerOf(kHost.size() + 9), ContainerFault::TrailerPastStart, 0, 0, 0});
  r.push_back({"trailer that leads to itself", kHost + trailerOf(8), ContainerFault::WrongMagic, host, host + kHeaderSize,
               host});
  r.push_back({"header too short: it runs into the trailer", overlapping, ContainerFault::HeaderTooShort, overlapAt,
               overlapAt + kHeaderSize, overlapAt + 11});
  r.push_back({"wrong magic", kHost + withHeaderByte(3, 1), ContainerFault::WrongMagic, host, host + kHeaderSize, plainEnd});
  r.push_back({"version 1.0.1, too new", kHost + onePatch(1, 0, 1), ContainerFault::VersionTooNew, host,
               host + kHeaderSize, plainEnd});
  r.push_back({"version 1.1.0, too new", kHost + onePatch(1, 1, 0), ContainerFault::VersionTooNew, host,
               host + kHeaderSize, plainEnd});
  r.push_back({"version 2.0.1, too new", kHost + onePatch(2, 0, 1), ContainerFault::VersionTooNew, host,
               host + kHeaderSize, plainEnd});
  r.push_back({"version 0.255.255, the plain format", kHost + onePatch(0, 255, 255), ContainerFault::None, host,
               host + kHeaderSize, plainEnd});
  r.push_back({"valid 1.0", plain, ContainerFault::None, host, host + kHeaderSize, plainEnd});
  r.push_back({"reserved byte ignored", kHost + withHeaderByte(7, '\x7F'), ContainerFault::None, host, host + kHeaderSize,
               plainEnd});
  const std::string compressed = kHost + compressedOne();
  const int64_t compressedEnd = static_cast<int64_t>(compressed.size()) - kTrailerSize;
  r.push_back({"valid 2.0", compressed, ContainerFault::None, host, host + kHeaderSize, compressedEnd});
  std::string shortPreamble = PatchWriter(2, 0, 0).raw(std::string(kPreambleSize - 1, '\x01')).finish();
  r.push_back({"2.0 with a short preamble", kHost + shortPreamble, ContainerFault::None, host, host + kHeaderSize,
               host + kHeaderSize + kPreambleSize - 1, ContainerFault::PreambleTooShort});
  return r;
}

TEST(PatchContainer, EachWayTheWalkEnds) {
  TempDir dir;
  const std::string path = dir.file("patched");
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    writeFile(path, row.file);
    FileStream file{platform::systemFileOps()};
    ASSERT_TRUE(file.open(toWidePath(path), platform::FileAccess::Read));
    PatchLocation at = locatePatch(file);
    EXPECT_EQ(at.fault, row.fault);
    EXPECT_EQ(at.error, 0);
    EXPECT_EQ(at.fileLength, static_cast<int64_t>(row.file.size()));
    EXPECT_EQ(at.headerAt, row.headerAt);
    EXPECT_EQ(at.streamBegin, row.streamBegin);
    EXPECT_EQ(at.streamEnd, row.streamEnd);
    if (at.fault == ContainerFault::None && at.compressed()) {
      PatchPreamble preamble;
      EXPECT_EQ(readPreamble(file, at, preamble), row.preamble == ContainerFault::None);
      EXPECT_EQ(at.fault, row.preamble);
      EXPECT_EQ(at.commandsBegin(), at.streamBegin + kPreambleSize);
      if (row.preamble == ContainerFault::None) {
        EXPECT_EQ(preamble.original.length, 10u);
        EXPECT_EQ(preamble.patched.length, 10u);
      }
    } else {
      EXPECT_EQ(row.preamble, ContainerFault::None) << "the row expects a 2.0 patch to be found";
      EXPECT_EQ(at.commandsBegin(), at.streamBegin);
    }
    file.close();
  }
}

// The header as read is what the line about an unknown version shows.
TEST(PatchContainer, TheVersionIsTheHeaders) {
  TempDir dir;
  const std::string path = dir.file("patched");
  writeFile(path, kHost + PatchWriter(3, 4, 5).end().finish());
  FileStream file{platform::systemFileOps()};
  ASSERT_TRUE(file.open(toWidePath(path), platform::FileAccess::Read));
  PatchLocation at = locatePatch(file);
  EXPECT_EQ(at.fault, ContainerFault::VersionTooNew);
  EXPECT_EQ(at.versionCode(), versionCodeOf(3, 4, 5));
  EXPECT_FALSE(at.compressed());
  file.close();
}

}  // namespace
