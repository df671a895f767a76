#pragma once

// Turns the plan into the command stream, in the order that keeps it correct in place:
//
//   Check (NEW's digest)  Resize (grow)  Moves (planned order)  Fills and Writes
//   (ascending)  Resize (cut back)  End
//
// Once the Moves have run, every byte of the file is known: a moved segment holds its
// OLD source, every other byte its OLD byte at the same offset, or zero past OLD's end
// (the early Resize appends zeros). The encoder compares that with NEW and writes only
// the bytes that differ, with runs of one value as Fills and the rest as Writes with the
// shortest opcode, relative to the previous command's end where that is shorter. Writes
// come last, so no Move can read a byte they change.
//
// With differences (the compressed version), a long moved segment's fix-ups do not wait
// for the end: its Move is given in pieces, the applier's steps of it, each followed by
// the fix-ups of the bytes it placed. No later Move reads them: every Move that reads
// a segment's destination comes before that segment's Move in the planned order.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/patch_format.h"
#include "tools/patch_writer.h"
#include "tools/inplace_order.h"
#include "tools/matcher.h"

struct EncodeInput {
  ByteView oldBytes;
  ByteView newBytes;
  const std::vector<Segment>* segments = nullptr;
  const InPlacePlan* plan = nullptr;
  // For the compressed version: the bytes that fix up a region holding OLD's bytes are
  // written as Add commands, differences against those bytes. Across an approximate
  // match they are mostly zero, which costs next to nothing once compressed, so longer
  // stretches of equal bytes are bridged too.
  bool differences = false;
  // With differences: a region's differences run on across any stretch of equal
  // bytes (zeros, once subtracted) to the end of the piece, as bsdiff's do,
  // instead of each run of differing bytes being an Add of its own. Fewer,
  // longer Adds: which is smaller depends on the file (the Adds' positions
  // against the zeros between them), so the maker tries both.
  bool denseDifferences = false;
  // NEW's digest for the leading Check record; without one the patch has no
  // already-patched test (see needsCheck).
  bool withCheck = true;
  uint8_t digest[kDigestSize] = {};
};

// False when a file that holds NEW followed by more bytes (OLD itself, when NEW is a
// proper prefix of OLD) would pass NEW's Check record: the applier would then call OLD
// already patched. Such a patch goes without the test.
bool canCheck(ByteView oldBytes, ByteView newBytes);

struct EncodeResult {
  bool ok = false;
  bool changesTarget = false;  // false when OLD is NEW already
};

// Appends the commands, End included, to `writer`; `drain` is called whenever the
// writer holds a good amount, and when it fails the encoding stops. `spend` is called
// with amounts of NEW's bytes compared and how many are compared so far.
EncodeResult encodeCommands(const EncodeInput& input, PatchWriter& writer, const std::function<bool()>& drain,
                            const std::function<void(uint64_t spent, uint64_t compared)>& spend);
