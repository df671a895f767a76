#pragma once

// The operands of each command, in one table that the maker's writer and the applier's
// reader both go by: a field or a width changed here changes both at once, so the maker
// cannot write a patch that the applier built from the same tree reads otherwise.

#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"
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

  size_t size() const {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += fields[i].width;
    return total;
  }
};

// A command's opcode and operands take at most this many bytes: a Check's.
constexpr size_t kMaxCommandHead = 1 + 8 + 8 + kDigestSize;

// The commands whose operands are the same whatever the opcode's bits, by opcode.
inline constexpr OperandLayout kFixedLayouts[] = {
    {0, {}},                                                                            // End
    {3, {{Operand::Offset, 8}, {Operand::Length, 8}, {Operand::Digest, kDigestSize}}},  // Check
    {3, {{Operand::Offset, 8}, {Operand::Destination, 8}, {Operand::Length, 8}}},       // Move
    {3, {{Operand::Offset, 8}, {Operand::Length, 8}, {Operand::Value, 1}}},             // Fill
    {1, {{Operand::Length, 8}}},                                                        // Resize
};
static_assert(End == 0 && Check == 1 && Move == 2 && Fill == 3 && Resize == 4);

// The layout of `op`'s operands; false for an opcode that the patch's version does not
// have (Add exists only in the compressed version). Here, with decodeOperands, so that
// the reader's loop over a million small commands inlines both.
[[nodiscard]] inline bool operandLayout(uint8_t op, bool compressedVersion, OperandLayout& layout) {
  if (op < sizeof kFixedLayouts / sizeof kFixedLayouts[0]) {
    layout = kFixedLayouts[op];
    return true;
  }
  if (!isWriteOp(op) && !(compressedVersion && isAddOp(op))) return false;
  // The opcode's low bits give the widths, so that a near position or a short literal
  // costs fewer bytes. Set field by field: a whole layout built aside and copied in is
  // read back wider than it was written, which stalls the reader's loop at every
  // command (the store cannot be forwarded to the load).
  layout.count = 2;
  layout.fields[0].operand = Operand::Offset;
  layout.fields[0].width = static_cast<uint8_t>(writePositionWidth(op));
  layout.fields[1].operand = Operand::LiteralSize;
  layout.fields[1].width = static_cast<uint8_t>(writeLengthWidth(op));
  return true;
}

// Puts `command`'s opcode and operands in `out` and returns how many bytes they take;
// an opcode that no version has gets no operands. A number wider than its field loses
// its high bytes.
size_t encodeCommandHead(const Command& command, uint8_t (&out)[kMaxCommandHead]);

// Fills `command`'s operands from `bytes`, the layout.size() bytes after its opcode.
// Here, so that the reader's loop over a million small commands inlines it.
inline void decodeOperands(const OperandLayout& layout, const uint8_t* bytes, Command& c) {
  for (int i = 0; i < layout.count; ++i) {
    const OperandField& field = layout.fields[i];
    uint64_t value = field.operand == Operand::Digest ? 0 : little_endian::load(bytes, field.width);
    switch (field.operand) {
      case Operand::Offset:
        c.offset = value;
        break;
      case Operand::Destination:
        c.destination = value;
        break;
      case Operand::Length:
        c.length = value;
        break;
      case Operand::Value:
        c.value = static_cast<uint8_t>(value);
        break;
      case Operand::LiteralSize:
        c.literalSize = static_cast<uint32_t>(value) + 1;
        break;
      case Operand::Digest:
        for (size_t k = 0; k < kDigestSize; ++k) c.digest[k] = bytes[k];
        break;
    }
    bytes += field.width;
  }
}
