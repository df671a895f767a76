// Where the patch is found at the end of a file, and why it is not: one row per way the
// walk back from the trailer can end.

#include "engine/patch_container.h"

#include <gtest/gtest.h>

#include "common/little_endian.h"
#include "engine/apply_report.h"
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

std::string compressedOne(const PatchLabels& labels = {}) {
  return compressedPatchFor("0123456789", "x123456789", PatchWriter().write(false, 0, "x").end().takeStream(), labels);
}

PatchLabels labelsOf(std::string_view name, std::string_view oldName) {
  PatchLabels labels;
  setPatchLabel(labels.name, name);
  setPatchLabel(labels.oldName, oldName);
  return labels;
}

// A labelled 2.0 patch with the byte at `index` of its labels block (after the
// preamble) replaced, or with header byte 7 set to `flags`.
std::string labelled(const PatchLabels& labels, int index = -1, char value = 0, int flags = -1) {
  std::string p = compressedOne(labels);
  if (index >= 0) p[static_cast<size_t>(kHeaderSize + kPreambleSize + index)] = value;
  if (flags >= 0) p[7] = static_cast<char>(flags);
  return p;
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
  PatchLabels labels = {};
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
  const PatchLabels both = labelsOf("Example 1.3", "\xE7\xA4\xBA\xE4\xBE\x8B 1.2");  // 示例 1.2
  const PatchLabels oldOnly = labelsOf("", "v1");
  auto labelRow = [&](const char* name, const std::string& patch, ContainerFault fault, const PatchLabels& labels) {
    const std::string file = kHost + patch;
    r.push_back({name, file, ContainerFault::None, host, host + kHeaderSize,
                 static_cast<int64_t>(file.size()) - kTrailerSize, fault, labels});
  };
  labelRow("2.0 with both labels", compressedOne(both), ContainerFault::None, both);
  labelRow("2.0 with the old label only", compressedOne(oldOnly), ContainerFault::None, oldOnly);
  labelRow("2.0 with a flag it does not know", labelled({}, -1, 0, 0x02), ContainerFault::UnknownFlags, {});
  labelRow("2.0 labels with a flag it does not know", labelled(both, -1, 0, 0x03), ContainerFault::UnknownFlags, {});
  labelRow("2.0 labels flagged but absent: the LZMA data read as labels", labelled({}, -1, 0, 0x01),
           ContainerFault::BadLabels, {});
  labelRow("2.0 label with a control character", labelled(oldOnly, 3, '\n'), ContainerFault::BadLabels, {});
  labelRow("2.0 label that is not UTF-8", labelled(oldOnly, 2, '\xC3'), ContainerFault::BadLabels, {});
  labelRow("2.0 label longer than the patch", labelled(oldOnly, 1, '\xFF'), ContainerFault::BadLabels, {});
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
      const std::string labels = labelBytes(row.labels);
      EXPECT_EQ(at.commandsBegin(), at.streamBegin + kPreambleSize + static_cast<int64_t>(labels.size()));
      if (row.preamble == ContainerFault::None) {
        EXPECT_EQ(preamble.original.length, 10u);
        EXPECT_EQ(preamble.patched.length, 10u);
        EXPECT_EQ(labelBytes(preamble.labels), labels);
      }
    } else {
      EXPECT_EQ(row.preamble, ContainerFault::None) << "the row expects a 2.0 patch to be found";
      EXPECT_EQ(at.commandsBegin(), at.streamBegin);
    }
    EXPECT_TRUE(file.close());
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
  EXPECT_TRUE(file.close());
}

// A Windows program signed after its patch was appended: the signing tool puts its
// certificate table at the end of the file, 8-byte aligned, and names it in the PE
// optional header's data directory (entry 4). The patch is found before the table, with
// or without the padding before it; an entry that no signing tool writes refuses the
// file before anything in it is read as a patch.
struct SignedProgram {
  std::string bytes;
  int64_t patchEnd = 0;
};

constexpr size_t kPeAt = 0x80;
constexpr size_t kCertificateEntry = kPeAt + 4 + 20 + 112 + 8 * 4;  // PE32+

// A PE32+ program's headers and a little code, then `patch`, then `padding` zero bytes,
// then a certificate table of `table` bytes (none when 0), named in its entry by
// `offset` and `size` (by default where it is).
SignedProgram signedProgram(const std::string& patch, size_t padding, size_t table, int64_t offset = -1,
                            int64_t size = -1) {
  std::string host(0x200, '\0');
  host[0] = 'M';
  host[1] = 'Z';
  little_endian::store32(reinterpret_cast<uint8_t*>(&host[0x3C]), kPeAt);
  host.replace(kPeAt, 4, std::string("PE\0\0", 4));
  little_endian::store16(reinterpret_cast<uint8_t*>(&host[kPeAt + 4 + 16]), 240);  // optional header size
  little_endian::store16(reinterpret_cast<uint8_t*>(&host[kPeAt + 24]), 0x20B);
  little_endian::store32(reinterpret_cast<uint8_t*>(&host[kPeAt + 24 + 108]), 16);  // directory entries
  SignedProgram p;
  p.bytes = host + patch;
  p.patchEnd = static_cast<int64_t>(p.bytes.size());
  p.bytes += std::string(padding, '\0');
  int64_t at = static_cast<int64_t>(p.bytes.size());
  p.bytes += std::string(table, '\x5A');
  if (table > 0 || offset >= 0) {
    auto* entry = reinterpret_cast<uint8_t*>(&p.bytes[kCertificateEntry]);
    little_endian::store32(entry, static_cast<uint32_t>(offset >= 0 ? offset : at));
    little_endian::store32(entry + 4, static_cast<uint32_t>(size >= 0 ? size : static_cast<int64_t>(table)));
  }
  return p;
}

TEST(PatchContainer, ASignedProgramsPatchIsFoundBeforeItsSignature) {
  const std::string patch = onePatch();  // its length is no multiple of 8
  ASSERT_NE((0x200 + patch.size()) % 8, 0u);
  const size_t pad = 8 - (0x200 + patch.size()) % 8;
  const std::string aligned = std::string(pad, '\0') + patch;  // as the maker appends it
  struct Case {
    const char* name;
    SignedProgram program;
    bool found;
  } cases[] = {
      {"unsigned", signedProgram(patch, 0, 0), true},
      {"signed, the patch padded to 8 bytes by the maker", signedProgram(aligned, 0, 1024), true},
      {"signed, the signing tool's padding after the patch", signedProgram(patch, pad, 1024), true},
      {"a nested signature: a larger table", signedProgram(patch, pad, 4096), true},
      {"the signature removed, its padding left", signedProgram(patch, pad, 0), true},
      {"padding that is not zero is no padding", [&] {
         SignedProgram p = signedProgram(patch, pad, 1024);
         p.bytes[static_cast<size_t>(p.patchEnd)] = 1;
         return p;
       }(), false},
      {"an entry past the end of the file", signedProgram(patch, pad, 1024, -1, 1032), false},
      {"an entry that ends before the end of the file", signedProgram(patch, pad, 1024, -1, 1000), false},
      {"an entry inside the headers", signedProgram(patch, pad, 1024, 0x100, -1), false},
      {"an entry that starts inside the patch",
       signedProgram(patch, pad, 1024, 0x204, static_cast<int64_t>(patch.size() + pad + 1024 - 4)), false},
      {"an entry whose end overflows", signedProgram(patch, pad, 1024, 0xFFFFFFF0, 0x20), false},
  };
  TempDir dir;
  const std::string path = dir.file("signed.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.program.bytes);
    FileStream file{platform::systemFileOps()};
    ASSERT_TRUE(file.open(toWidePath(path), platform::FileAccess::Read));
    PatchLocation at = locatePatch(file);
    if (c.found) {
      EXPECT_EQ(at.fault, ContainerFault::None);
      EXPECT_EQ(at.headerAt, static_cast<int64_t>(c.program.bytes.find(patch)));
      EXPECT_EQ(at.patchEnd, c.program.patchEnd);
      EXPECT_EQ(at.streamEnd, c.program.patchEnd - kTrailerSize);
    } else {
      // Told as any file without a patch is.
      EXPECT_NE(at.fault, ContainerFault::None);
      EXPECT_EQ(containerFailure(at).what, Problem::NotAPatch);
    }
    EXPECT_TRUE(file.close());
  }
}

}  // namespace
