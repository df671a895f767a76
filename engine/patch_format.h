#pragma once

// The commands of a patch, and the sizes and codes of what carries them, whose layout
// patch_container.h shows. Integers are little-endian; 64-bit operands are positions and
// counts in the target file and must stay below 2^63.

#include <cstdint>

constexpr uint32_t kPatchMagic = 0x00535033;  // "3PS\0" read little-endian
constexpr uint32_t kMaxVersionCode = 0x010000;  // 1.0.0, the last of the plain versions
// The compressed version: after the header comes a preamble that states both the original
// and the patched file (length and SHA-256), then the command stream compressed with LZMA.
// An applier built for 1.0 refuses it by its version code alone.
constexpr uint32_t kCompressedVersionCode = 0x020000;  // 2.0.0
// The same layout, its preamble's three digests XXH3-128 (platform/digest.h) instead of
// SHA-256: a whole-file check at the speed of reading the file. An applier built for
// 2.0 refuses it by its version code alone.
constexpr uint32_t kFastDigestVersionCode = 0x020100;  // 2.1.0

constexpr int kHeaderSize = 16;
constexpr int kTrailerSize = 8;
constexpr int kDigestSize = 32;
constexpr int kCheckOperandSize = 8 + 8 + kDigestSize;

enum PatchOp : uint8_t {
  End = 0x00,
  Check = 0x01,  // offset 8, length 8, digest 32
  Move = 0x02,   // sourceOffset 8, destinationOffset 8, length 8
  Fill = 0x03,   // offset 8, count 8, value 1
  Resize = 0x04,  // newLength 8
  WriteFirst = 0x10,  // 0x10..0x1F: position 1/2/4/8, storedLength 1/2, literal
  WriteLast = 0x1F,
  // Only in the compressed version: adds each byte (mod 256) to the byte already in the
  // target, so that a region copied from a similar one is fixed up by differences that
  // are mostly zero. Operands laid out as a Write's.
  AddFirst = 0x20,
  AddLast = 0x2F,
};

// A Write opcode's low bits: 0x08 relative; bits 2..1 the position width; bit 0 the
// length width. The literal holds storedLength + 1 bytes.
constexpr uint8_t kWriteRelativeBit = 0x08;
constexpr uint32_t kMaxLiteralSize = 65536;

constexpr bool isWriteOp(uint8_t op) { return op >= WriteFirst && op <= WriteLast; }
constexpr bool isAddOp(uint8_t op) { return op >= AddFirst && op <= AddLast; }
// Write or Add: an opcode with a position, a stored length and that many bytes after it.
constexpr bool carriesBytes(uint8_t op) { return isWriteOp(op) || isAddOp(op); }
constexpr bool isRelativeWrite(uint8_t op) { return (op & kWriteRelativeBit) != 0; }
constexpr int writePositionWidth(uint8_t op) { return 1 << ((op >> 1) & 3); }
constexpr int writeLengthWidth(uint8_t op) { return 1 << (op & 1); }
constexpr uint8_t writeOpcode(bool relative, int positionWidth, int lengthWidth) {
  int positionBits = positionWidth == 1 ? 0 : positionWidth == 2 ? 1 : positionWidth == 4 ? 2 : 3;
  return static_cast<uint8_t>(WriteFirst | (relative ? kWriteRelativeBit : 0) | (positionBits << 1) |
                              (lengthWidth == 2 ? 1 : 0));
}

// The Add opcode laid out as the given Write opcode.
constexpr uint8_t addOpcodeFor(uint8_t writeOp) { return static_cast<uint8_t>(writeOp + (AddFirst - WriteFirst)); }

// The preamble of the compressed version, right after the header. All of it is examined
// before the target changes: a file is the original when its length and SHA-256 are
// these, already patched when they are the patched ones, and refused otherwise.
//   originalLength 8, originalDigest 32, patchedLength 8, patchedDigest 32,
//   commandsLength 8 (bytes of the decoded command stream, End included),
//   commandsDigest 32 (SHA-256 of those bytes), lzmaProperties 5
// followed by the raw LZMA data up to the trailer.
constexpr int kLzmaPropertiesSize = 5;
constexpr int kPreambleSize = 8 + kDigestSize + 8 + kDigestSize + 8 + kDigestSize + kLzmaPropertiesSize;

constexpr uint32_t versionCodeOf(uint8_t major, uint8_t minor, uint8_t patch) {
  return (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
}
