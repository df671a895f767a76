#include "engine/command_codec.h"

#include <cstring>
#include <iterator>

#include "common/little_endian.h"

namespace {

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

}  // namespace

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
