#include "engine/command_codec.h"

#include <cstring>
#include <iterator>

#include "common/little_endian.h"

namespace {

// The commands whose operands are the same whatever the opcode's bits, by opcode.
constexpr OperandLayout kFixedLayouts[] = {
    {0, {}},                                                                            // End
    {3, {{Operand::Offset, 8}, {Operand::Length, 8}, {Operand::Digest, kDigestSize}}},  // Check
    {3, {{Operand::Offset, 8}, {Operand::Destination, 8}, {Operand::Length, 8}}},       // Move
    {3, {{Operand::Offset, 8}, {Operand::Length, 8}, {Operand::Value, 1}}},             // Fill
    {1, {{Operand::Length, 8}}},                                                        // Resize
};
static_assert(End == 0 && Check == 1 && Move == 2 && Fill == 3 && Resize == 4);

uint64_t numberOf(const Command& c, Operand operand) {
  switch (operand) {
    case Operand::Offset:
      return c.offset;
    case Operand::Destination:
      return c.destination;
    case Operand::Length:
      return c.length;
    case Operand::Value:
      return c.value;
    case Operand::LiteralSize:
      return uint64_t{c.literalSize} - 1;
    case Operand::Digest:
      break;
  }
  return 0;
}

void setNumber(Command& c, Operand operand, uint64_t value) {
  switch (operand) {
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
      break;
  }
}

}  // namespace

size_t OperandLayout::size() const {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += fields[i].width;
  return total;
}

bool operandLayout(uint8_t op, bool compressedVersion, OperandLayout& layout) {
  if (op < std::size(kFixedLayouts)) {
    layout = kFixedLayouts[op];
    return true;
  }
  if (!isWriteOp(op) && !(compressedVersion && isAddOp(op))) return false;
  // The opcode's low bits give the widths, so that a near position or a short literal
  // costs fewer bytes.
  layout = {2,
            {{Operand::Offset, static_cast<uint8_t>(writePositionWidth(op))},
             {Operand::LiteralSize, static_cast<uint8_t>(writeLengthWidth(op))}}};
  return true;
}

size_t encodeCommandHead(const Command& c, uint8_t (&out)[kMaxCommandHead]) {
  out[0] = c.op;
  size_t at = 1;
  OperandLayout layout;
  if (!operandLayout(c.op, true, layout)) return at;
  for (int i = 0; i < layout.count; ++i) {
    const OperandField& field = layout.fields[i];
    if (field.operand == Operand::Digest) {
      std::memcpy(out + at, c.digest, kDigestSize);
    } else {
      little_endian::store(out + at, numberOf(c, field.operand), field.width);
    }
    at += field.width;
  }
  return at;
}

void decodeOperands(const OperandLayout& layout, const uint8_t* bytes, Command& c) {
  for (int i = 0; i < layout.count; ++i) {
    const OperandField& field = layout.fields[i];
    if (field.operand == Operand::Digest) {
      std::memcpy(c.digest, bytes, kDigestSize);
    } else {
      setNumber(c, field.operand, little_endian::load(bytes, field.width));
    }
    bytes += field.width;
  }
}
