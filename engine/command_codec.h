#pragma once

// The operands of each command, in one table that the maker's writer and the applier's
// reader both go by: a field or a width changed here changes both at once, so the maker
// cannot write a patch that the applier built from the same tree reads otherwise.

#include <cstddef>
#include <cstdint>

#include "engine/patch_format.h"

// One command's operands. Which fields a command uses:
//   Check   offset, length, digest       Move    offset (source), destination, length
//   Fill    offset, length (count), value Resize  length (new length)
//   Write   offset (position), literalSize; the literal goes to the caller's buffer
//   Add     as Write; the buffer receives the differences
struct Command {
  uint8_t op = End;
  uint64_t offset = 0;
  uint64_t destination = 0;
  uint64_t length = 0;
  uint8_t value = 0;
  uint8_t digest[kDigestSize] = {};
  uint32_t literalSize = 0;
};

// What one stored operand holds.
enum class Operand : uint8_t {
  Offset,
  Destination,
  Length,
  Value,
  Digest,       // kDigestSize bytes as they are
  LiteralSize,  // stored one less, so that a literal of 65,536 bytes fits two
};

struct OperandField {
  Operand operand;
  uint8_t width;  // bytes in the stream
};

// The operands of one opcode in the order they follow it. A Write's or an Add's literal
// comes after them.
struct OperandLayout {
  int count = 0;
  OperandField fields[3] = {};

  size_t size() const;
};

// A command's opcode and operands take at most this many bytes: a Check's.
constexpr size_t kMaxCommandHead = 1 + 8 + 8 + kDigestSize;

// The layout of `op`'s operands; false for an opcode that the patch's version does not
// have (Add exists only in the compressed version).
bool operandLayout(uint8_t op, bool compressedVersion, OperandLayout& layout);

// Puts `command`'s opcode and operands in `out` and returns how many bytes they take;
// an opcode that no version has gets no operands. A number wider than its field loses
// its high bytes.
size_t encodeCommandHead(const Command& command, uint8_t (&out)[kMaxCommandHead]);

// Fills `command`'s operands from `bytes`, the layout.size() bytes after its opcode.
void decodeOperands(const OperandLayout& layout, const uint8_t* bytes, Command& command);
