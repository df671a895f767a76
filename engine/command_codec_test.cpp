#include "engine/command_codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "engine/command_reader.h"
#include "tests/run_program.h"

namespace {

// Bytes written as hexadecimal pairs; spaces only group them for the reader.
std::string hexBytes(const char* text) {
  std::string bytes;
  for (const char* p = text; *p != '\0';) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

Command check(uint64_t offset, uint64_t length) {
  Command c{.op = Check, .offset = offset, .length = length};
  for (int i = 0; i < kDigestSize; ++i) c.digest[i] = static_cast<uint8_t>(0x20 + i);
  return c;
}

Command bytesAt(uint8_t op, uint64_t position, const std::string& literal) {
  return {.op = op, .offset = position, .literalSize = static_cast<uint32_t>(literal.size())};
}

struct Row {
  const char* name;
  Command command;
  std::string literal;  // a Write's or an Add's bytes, after the head
  std::string head;     // the opcode and operands as the stream holds them
};

std::vector<Row> rows() {
  const std::string wide(257, 'x'), widest(kMaxLiteralSize, 'y');
  return {
      {"End", Command{}, "", hexBytes("00")},
      {"Check", check(0x0102030405060708, 0x1112131415161718), "",
       hexBytes("01 0807060504030201 1817161514131211"
                " 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f")},
      {"Move", {.op = Move, .offset = 0x0A, .destination = 0x0B0C, .length = 0x0D0E0F}, "",
       hexBytes("02 0a00000000000000 0c0b000000000000 0f0e0d0000000000")},
      {"Fill", {.op = Fill, .offset = 0x0100, .length = 0x7FFFFFFFFFFFFFFF, .value = 0xAB}, "",
       hexBytes("03 0001000000000000 ffffffffffffff7f ab")},
      {"Resize", {.op = Resize, .length = 0x0123456789ABCDEF}, "", hexBytes("04 efcdab8967452301")},
      {"Write, 1-byte position and length", bytesAt(0x10, 0xFE, "abc"), "abc", hexBytes("10 fe 02")},
      {"Write, 2-byte length", bytesAt(0x11, 0x01, wide), wide, hexBytes("11 01 0001")},
      {"Write of the largest literal", bytesAt(0x13, 0xBEEF, widest), widest, hexBytes("13 efbe ffff")},
      {"Write, 4-byte position", bytesAt(0x14, 0xDEADBEEF, "q"), "q", hexBytes("14 efbeadde 00")},
      {"relative Write, 8-byte position", bytesAt(0x1E, 0x0102030405060708, "zz"), "zz",
       hexBytes("1e 0807060504030201 01")},
      {"Add", bytesAt(0x20, 3, "\x01\xff"), "\x01\xff", hexBytes("20 03 01")},
      {"relative Add, 8-byte position, 2-byte length", bytesAt(0x2F, 0x8000000000000000, "d"), "d",
       hexBytes("2f 0000000000000080 0000")},
  };
}

// A reader of the compressed version, which knows every opcode, over `length` bytes of
// the file at `path`.
class StreamFile {
 public:
  explicit StreamFile(const std::string& path) { EXPECT_TRUE(file_.open(toWidePath(path), platform::FileAccess::Read)); }
  CommandReader reader(int64_t length) { return CommandReader::decodedCopy(file_, length); }

 private:
  FileStream file_{platform::systemFileOps()};
};

TEST(CommandCodec, EachCommandEncodesToItsBytesAndReadsBack) {
  TempDir dir;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    uint8_t head[kMaxCommandHead];
    size_t size = encodeCommandHead(row.command, head);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(head), size), row.head);

    const std::string stream = row.head + row.literal;
    writeFile(dir.file("stream"), stream);
    StreamFile file(dir.file("stream"));
    CommandReader reader = file.reader(static_cast<int64_t>(stream.size()));
    ASSERT_TRUE(reader.rewind());
    uint8_t op = 0xFF;
    ASSERT_EQ(reader.readOpcode(op), CommandReader::Status::Ok);
    Command c;
    std::vector<uint8_t> literal(kMaxLiteralSize);
    ASSERT_EQ(reader.readOperands(op, c, literal.data()), CommandReader::Status::Ok);
    EXPECT_EQ(c.op, row.command.op);
    EXPECT_EQ(c.offset, row.command.offset);
    EXPECT_EQ(c.destination, row.command.destination);
    EXPECT_EQ(c.length, row.command.length);
    EXPECT_EQ(c.value, row.command.value);
    EXPECT_EQ(std::memcmp(c.digest, row.command.digest, kDigestSize), 0);
    EXPECT_EQ(c.literalSize, row.command.literalSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(literal.data()), c.literalSize), row.literal);
    // The whole command was taken, and nothing past it.
    EXPECT_EQ(reader.tell(), static_cast<int64_t>(stream.size()));
  }
}

// Every stream that ends inside a command's operands, and one whose literal lacks its
// last byte, is cut short, whether the literal is read or skipped.
TEST(CommandCodec, ACommandCutAnywhereIsTruncated) {
  TempDir dir;
  for (const Row& row : rows()) {
    const std::string stream = row.head + row.literal;
    writeFile(dir.file("stream"), stream);
    StreamFile file(dir.file("stream"));
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut < row.head.size(); ++cut) cuts.push_back(cut);
    if (!row.literal.empty()) cuts.push_back(stream.size() - 1);
    for (size_t cut : cuts) {
      for (bool skipLiteral : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", cut after " + std::to_string(cut) + (skipLiteral ? ", skipped" : ""));
        CommandReader reader = file.reader(static_cast<int64_t>(cut));
        ASSERT_TRUE(reader.rewind());
        uint8_t op = 0xFF;
        ASSERT_EQ(reader.readOpcode(op), CommandReader::Status::Ok);
        Command c;
        std::vector<uint8_t> literal(kMaxLiteralSize);
        EXPECT_EQ(reader.readOperands(op, c, skipLiteral ? nullptr : literal.data()), CommandReader::Status::Truncated);
      }
    }
  }
}

// Add exists only in the compressed version; the opcodes between the commands exist in
// neither.
TEST(CommandCodec, OpcodesOutsideTheVersionAreUnknown) {
  struct VersionRow {
    uint8_t op;
    bool compressedVersion;
    bool known;
  };
  const VersionRow versionRows[] = {
      {End, false, true},  {Resize, false, true}, {0x05, true, false}, {0x0F, true, false}, {0x10, false, true},
      {0x1F, false, true}, {0x20, false, false},  {0x20, true, true},  {0x2F, false, false}, {0x2F, true, true},
      {0x30, true, false}, {0xFF, true, false},
  };
  TempDir dir;
  // Enough bytes after the opcode for any command's operands and literal.
  const std::string operands(kMaxCommandHead + 2, '\0');
  for (const VersionRow& row : versionRows) {
    SCOPED_TRACE(testing::Message() << "opcode " << int{row.op} << (row.compressedVersion ? " compressed" : " plain"));
    OperandLayout layout;
    EXPECT_EQ(operandLayout(row.op, row.compressedVersion, layout), row.known);

    const std::string stream = std::string(1, static_cast<char>(row.op)) + operands;
    writeFile(dir.file("stream"), stream);
    FileStream file{platform::systemFileOps()};
    ASSERT_TRUE(file.open(toWidePath(dir.file("stream")), platform::FileAccess::Read));
    auto length = static_cast<int64_t>(stream.size());
    CommandReader reader = row.compressedVersion ? CommandReader::decodedCopy(file, length) : CommandReader(file, 0, length);
    ASSERT_TRUE(reader.rewind());
    uint8_t op = 0;
    ASSERT_EQ(reader.readOpcode(op), CommandReader::Status::Ok);
    Command c;
    EXPECT_EQ(reader.readOperands(op, c, nullptr),
              row.known ? CommandReader::Status::Ok : CommandReader::Status::UnknownOpcode);
  }
}

}  // namespace
