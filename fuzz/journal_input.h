#pragma once

// The journal fuzzer's input: which apply to cut, where, and what to change in the
// journal the cut leaves before the next run recovers from it.
//
//   scenario (1 byte) | cut (2 bytes, little-endian) | edits, kEditSize bytes each
//
// The cut is a fraction of the scenario's file operations (cut / 65536 of them), so
// that an input means the same cut whatever the scenario's length. An edit names what
// it changes by index, taken modulo what there is: a record of the journal, a field of
// it, a value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/little_endian.h"

constexpr size_t kJournalInputHead = 3;
// kind, record, field, then an 8-byte value (little-endian)
constexpr size_t kEditSize = 11;

enum class EditKind : uint8_t {
  Set,        // the field becomes the value
  Nudge,      // the value's first byte, as a signed number, is added to the field
  Drop,       // the record is left out
  Repeat,     // the record is written twice
  Header,     // the header's original length or slot size becomes the value
  Flip,       // a flag of the record changes, or a byte of its data or of a slot
  Count,
};

struct JournalEdit {
  EditKind kind = EditKind::Set;
  uint8_t record = 0;
  uint8_t field = 0;
  uint64_t value = 0;
};

inline std::string journalInput(uint8_t scenario, uint16_t cut) {
  std::string input(1, static_cast<char>(scenario));
  little_endian::append(input, cut, 2);
  return input;
}

inline std::string journalEdit(const JournalEdit& e) {
  std::string bytes = {static_cast<char>(e.kind), static_cast<char>(e.record), static_cast<char>(e.field)};
  little_endian::append(bytes, e.value, 8);
  return bytes;
}

inline JournalEdit readJournalEdit(std::string_view bytes) {
  JournalEdit e;
  e.kind = static_cast<EditKind>(static_cast<uint8_t>(bytes[0]) % static_cast<uint8_t>(EditKind::Count));
  e.record = static_cast<uint8_t>(bytes[1]);
  e.field = static_cast<uint8_t>(bytes[2]);
  e.value = little_endian::load(bytes.substr(3, 8));
  return e;
}
