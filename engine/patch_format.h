#pragma once

// The patch carried at the end of the program's own executable:
//
//   host executable | PatchHeader (16) | command stream ... End | trailer (8)
//
// The trailer is the distance from the end of the file back to the header. Integers are
// little-endian; 64-bit operands are positions and counts in the target file and must
// stay below 2^63.

#include <cstdint>

constexpr uint32_t kPatchMagic = 0x00535033;  // "3PS\0" read little-endian
constexpr uint32_t kMaxVersionCode = 0x010000;  // 1.0.0

constexpr int kHeaderSize = 16;
constexpr int kTrailerSize = 8;
constexpr int kDigestSize = 32;
constexpr int kCheckOperandSize = 8 + 8 + kDigestSize;

struct PatchHeader {
  uint8_t bytes[kHeaderSize];  // magic (4), major, minor, patch, reserved, bodyLength (8)
};

enum PatchOp : uint8_t {
  End = 0x00,
  Check = 0x01,  // offset 8, length 8, digest 32
  Move = 0x02,   // sourceOffset 8, destinationOffset 8, length 8
  Fill = 0x03,   // offset 8, count 8, value 1
  Resize = 0x04,  // newLength 8
  WriteFirst = 0x10,  // 0x10..0x1F: position 1/2/4/8, storedLength 1/2, literal
  WriteLast = 0x1F,
};

// A Write opcode's low bits: 0x08 relative; bits 2..1 the position width; bit 0 the
// length width. The literal holds storedLength + 1 bytes.
constexpr uint8_t kWriteRelativeBit = 0x08;
constexpr uint32_t kMaxLiteralSize = 65536;

constexpr bool isWriteOp(uint8_t op) { return op >= WriteFirst && op <= WriteLast; }
constexpr bool isRelativeWrite(uint8_t op) { return (op & kWriteRelativeBit) != 0; }
constexpr int writePositionWidth(uint8_t op) { return 1 << ((op >> 1) & 3); }
constexpr int writeLengthWidth(uint8_t op) { return 1 << (op & 1); }
constexpr uint8_t writeOpcode(bool relative, int positionWidth, int lengthWidth) {
  int positionBits = positionWidth == 1 ? 0 : positionWidth == 2 ? 1 : positionWidth == 4 ? 2 : 3;
  return static_cast<uint8_t>(WriteFirst | (relative ? kWriteRelativeBit : 0) | (positionBits << 1) |
                              (lengthWidth == 2 ? 1 : 0));
}

constexpr uint32_t versionCodeOf(uint8_t major, uint8_t minor, uint8_t patch) {
  return (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
}
