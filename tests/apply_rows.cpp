#include "tests/apply_rows.h"

#include <cstdint>
#include <utility>

#include "tools/patch_writer.h"
#include "tests/test_bytes.h"
#include "tools/compressed_patch.h"

namespace {

std::string compressed(const std::string& original, const std::string& patched, const std::string& commands) {
  return compressedPatchFor(original, patched, commands);
}

// Rows of 2.1, which states its files and commands by XXH3-128: the same checks hold,
// and a 2.0 patch relabelled 2.1 (its SHA-256 digests read as XXH3's) matches no file.
void addFastDigestRows(std::vector<Row>& r, const std::string& ten) {
  const std::string mixed = "AB23456789\x07";
  const std::string commands =
      PatchWriter().write(false, 0, "AB").writeWithOpcode(addOpcodeFor(0x10), 10, "\x07").end().takeStream();
  const std::string neither =
      "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it was\n\n"
      "ERROR: this update is for a file of 10 bytes; run it on that version of the file\n\n";
  r.push_back({"2.1: applied", ten, fastDigestPatchFor(ten, mixed, commands), 0, "", mixed});
  r.push_back({"2.1: already patched", mixed, fastDigestPatchFor(ten, mixed, commands), 0,
               "ERROR: {target} was already patched\n\n", mixed});
  r.push_back({"2.1: another version", "0123456780", fastDigestPatchFor(ten, mixed, commands), 1, neither, "0123456780"});
  r.push_back({"2.1: a result that misses the stated one is undone", ten,
               fastDigestPatchFor(ten, mixed, PatchWriter().write(false, 0, "AC").end().takeStream()),
               1, "ERROR: {target} does not match the patched state\n\nERROR: {target} was restored to its original content\n\n",
               ten});
  std::string relabelled = compressedPatchFor(ten, mixed, commands);
  relabelled[5] = 1;  // the header's minor version
  r.push_back({"2.1: a 2.0 patch relabelled 2.1", ten, relabelled, 1, neither, ten});
  std::string damaged = fastDigestPatchFor(ten, mixed, commands);
  damaged[16 + 88] ^= 1;  // the commands' digest
  r.push_back({"2.1: commands that miss their digest", ten, damaged, 1, "ERROR: damaged patch file {exe}\n\n", ten});

  // Literals LZMA cannot shrink: the commands are stored as they are, read straight from
  // the patch, and checked by their digest and length before the first change.
  const std::string noise = pattern(3000, 5);
  const std::string grown = ten + noise;
  const std::string stored = fastDigestPatchFor(ten, grown, PatchWriter().write(false, 10, noise).end().takeStream());
  r.push_back({"2.1 stored: applied", ten, stored, 0, "", grown});
  std::string flipped = stored;
  flipped[kHeaderSize + kPreambleSize + 1000] ^= 0x20;  // a byte of the literal
  r.push_back({"2.1 stored: a byte of the commands flipped", ten, flipped, 1, "ERROR: damaged patch file {exe}\n\n", ten});
  const size_t body = stored.size() - kHeaderSize - kTrailerSize;
  const std::string longer = stored.substr(0, kHeaderSize + body) + '\0' + PatchWriter::trailer(body + 1);
  r.push_back({"2.1 stored: a byte more than the stated commands", ten, longer, 1, "ERROR: damaged patch file {exe}\n\n",
               ten});
  // 2.0 knows no stored commands: the flag is one it does not know.
  std::string asTwoPointZero = stored;
  asTwoPointZero[5] = 0;  // the header's minor version
  r.push_back({"2.0 with the stored flag", ten, asTwoPointZero, 1, "ERROR: not support patch file {exe}\n\n", ten});
}

// Rows of the compressed version: the new command, the precondition, and the checks of
// the decoded stream before the first change.
void addCompressedRows(std::vector<Row>& r, const std::string& ten) {
  const uint8_t add = addOpcodeFor(0x10);           // absolute, 1-byte position and length
  const uint8_t relativeAdd = addOpcodeFor(0x18);   // relative
  const std::string mixed = "01344X678901";
  const std::string commands =
      PatchWriter().writeWithOpcode(add, 2, "\x01\x01").write(true, 1, "X").move(0, 10, 2).end().takeStream();
  r.push_back({"2.0: Add, relative Write and Move", ten, compressed(ten, mixed, commands), 0, "", mixed});
  const std::string wrapped = std::string("0122\xB4") + "56789";
  r.push_back({"2.0: relative Add wraps mod 256", ten,
               compressed(ten, wrapped, PatchWriter().writeWithOpcode(relativeAdd, 3, "\xFF\x80").end().takeStream()), 0, "",
               wrapped});
  r.push_back({"2.0: Add past the end adds to zeros", ten,
               compressed(ten, ten + "\x07", PatchWriter().writeWithOpcode(add, 10, "\x07").end().takeStream()), 0, "",
               ten + "\x07"});
  r.push_back({"2.0: already patched", mixed, compressed(ten, mixed, commands), 0, "ERROR: {target} was already patched\n\n",
               mixed});
  const std::string neither =
      "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it was\n\n"
      "ERROR: this update is for a file of 10 bytes; run it on that version of the file\n\n";
  r.push_back({"2.0: one byte more than the original", ten + "!", compressed(ten, mixed, commands), 1, neither, ten + "!"});
  // The shipper's labels name the version the update is for; the outcome box's caption
  // is the update's name.
  PatchLabels labels;
  setPatchLabel(labels.name, "Example 1.3");
  setPatchLabel(labels.oldName, "Example 1.2");
  const std::string named = compressedPatchFor(ten, mixed, commands, labels);
  r.push_back({"2.0 named: another version", "9876543210", named, 1,
               "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it "
               "was\n\nERROR: this update (Example 1.3) is for Example 1.2, a file of 10 bytes; run it on that version "
               "of the file\n\n",
               "9876543210", {"{target}"}, "target.bin", true, "Example 1.3"});
  r.push_back({"2.0 named: patched", ten, named, 0, "", mixed, {"{target}"}, "target.bin", true, "Example 1.3"});
  PatchLabels oldOnly;
  setPatchLabel(oldOnly.oldName, "\xE7\xA4\xBA\xE4\xBE\x8B 1.2");  // 示例 1.2
  r.push_back({"2.0 named by the old version only: another version", "", compressedPatchFor(ten, mixed, commands, oldOnly),
               1,
               "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it "
               "was\n\nERROR: this update is for \xE7\xA4\xBA\xE4\xBE\x8B 1.2, a file of 10 bytes; run it on that "
               "version of the file\n\n",
               ""});
  std::string huge = compressed(ten, mixed, commands);
  huge.replace(kHeaderSize, 8, 8, '\xFF');  // the original's length: 2^64 - 1
  r.push_back({"2.0: a stated original past any file's length", ten, huge, 1,
               neither.substr(0, neither.find("ERROR: this update")) +
                   "ERROR: this update is for a file of 18446744073709551615 bytes; run it on that version of the file\n\n",
               ten});
  r.push_back({"2.0: the patched file with more bytes", mixed + "!", compressed(ten, mixed, commands), 1, neither,
               mixed + "!"});
  r.push_back({"2.0: unknown command found before the first change", ten,
               compressed(ten, mixed, PatchWriter().write(false, 0, "A").raw("\x30").end().takeStream()), 1,
               "ERROR: unknown patch command 30\n\n", ten});
  r.push_back({"2.0: bytes after End", ten,
               compressed(ten, mixed, PatchWriter().write(false, 0, "A").end().raw("\x05").takeStream()), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"2.0: stream without End", ten, compressed(ten, mixed, PatchWriter().write(false, 0, "A").takeStream()), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  std::string cut = compressed(ten, mixed, commands);
  const size_t body = cut.size() - kHeaderSize - kTrailerSize - 1;
  cut = cut.substr(0, kHeaderSize + body) + PatchWriter::trailer(body);
  r.push_back({"2.0: compressed bytes cut short", ten, cut, 1, "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"2.0: no preamble", ten, PatchWriter(2, 0, 0).end().finish(), 1, "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"2.0: a result other than the stated one", ten,
               compressed(ten, "abc", PatchWriter().write(false, 0, "Z").end().takeStream()), 1,
               "ERROR: {target} does not match the patched state\n\nERROR: {target} was restored to its original content\n\n",
               ten});
}

// Changes one byte of an otherwise valid patch after it is finished, so that byte alone decides
// the outcome. The header comes first in the string, so `index` counts from its start and must lie
// within the patch.
std::string patchWithHeaderByte(size_t index, char value) {
  std::string p = PatchWriter().write(false, 0, "x").end().finish();
  p[index] = value;
  return p;
}

}  // namespace

// Positions are absolute, so the pieces don't depend on where earlier commands left off. One byte
// more than kMaxLiteralSize gives two Writes, the second holding a single byte at position +
// kMaxLiteralSize. Empty `bytes` adds no command.
PatchWriter& writeLong(PatchWriter& p, uint64_t position, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kMaxLiteralSize) {
    p.write(false, position + at, bytes.substr(at, kMaxLiteralSize));
  }
  return p;
}

std::string compressedPatchFor(const std::string& original, const std::string& patched, const std::string& commands,
                               const PatchLabels& labels) {
  PatchPreamble preamble;
  preamble.labels = labels;
  preamble.original.length = original.size();
  digestOf(original, preamble.original.digest);
  preamble.patched.length = patched.size();
  digestOf(patched, preamble.patched.digest);
  return compressedPatch(preamble, commands);
}

std::string fastDigestPatchFor(const std::string& original, const std::string& patched, const std::string& commands) {
  auto digest = [](const std::string& bytes, uint8_t (&out)[kDigestSize]) {
    platform::Digest d(platform::DigestKind::Xxh3);
    if (!d.update(bytes.data(), bytes.size()) || !d.finish(out)) out[0] ^= 1;  // a digest that matches nothing
  };
  PatchPreamble preamble;
  preamble.digestKind = platform::DigestKind::Xxh3;
  preamble.original.length = original.size();
  digest(original, preamble.original.digest);
  preamble.patched.length = patched.size();
  digest(patched, preamble.patched.digest);
  return compressedPatch(preamble, commands);
}

std::vector<Row> applyRows() {
  const std::string ten = "0123456789";
  const std::string big = pattern(4 * kMiB);
  std::vector<Row> r;

  // Outcomes.
  r.push_back({"writes and ends", "hello world", PatchWriter().write(false, 0, "J").end().finish(), 0, "", "Jello world"});
  r.push_back({"missing target", "", PatchWriter().end().finish(), 1, "ERROR: open file {target} failed\n\nERROR: No such file or directory\n\n", ""});
  r.back().createTarget = false;
  r.push_back({"magic with a nonzero fourth byte", ten, patchWithHeaderByte(3, 1), 1,
               "ERROR: not support patch file {exe}\n\n", ten});
  r.push_back({"trailer of 0", ten, zeros(8), 1, "ERROR: not support patch file {exe}\n\n", ten});
  r.push_back({"trailer beyond the file", ten, std::string(8, '\xFF'), 1, "ERROR: not support patch file {exe}\n\n", ten});
  r.push_back({"version 1.0.1 refused", ten, PatchWriter(1, 0, 1).write(false, 0, "x").end().finish(), 1,
               "ERROR: not support patch file version 1.0.1\n\n", ten});
  // 2.0.0 is the compressed version; the versions around it stay unknown.
  r.push_back({"version 1.1.0 refused", ten, PatchWriter(1, 1, 0).write(false, 0, "x").end().finish(), 1,
               "ERROR: not support patch file version 1.1.0\n\n", ten});
  r.push_back({"version 2.0.1 refused", ten, PatchWriter(2, 0, 1).write(false, 0, "x").end().finish(), 1,
               "ERROR: not support patch file version 2.0.1\n\n", ten});
  r.push_back({"version 0.255.255 accepted", ten, PatchWriter(0, 255, 255).write(false, 0, "x").end().finish(), 0, "",
               "x123456789"});
  r.push_back({"reserved header bytes ignored", ten, patchWithHeaderByte(7, '\x7F'), 0, "", "x123456789"});
  r.push_back({"already patched", "patched!", PatchWriter().check(0, "patched!").write(false, 0, "x").end().finish(), 0,
               "ERROR: {target} was already patched\n\n", "patched!"});
  r.push_back({"empty check region matches", ten, PatchWriter().check(5, "").write(false, 0, "x").end().finish(), 0,
               "ERROR: {target} was already patched\n\n", ten});
  r.push_back({"check mismatch applies and verifies", "old data",
               PatchWriter().check(0, "new data").write(false, 0, "new").end().finish(), 0, "", "new data"});
  r.push_back({"four checks, third mismatching", ten,
               PatchWriter().check(0, "0").check(1, "1").check(2, "X").check(3, "3").write(false, 2, "X").end().finish(),
               0, "", "01X3456789"});
  // The range of a relative Write is known before anything changes: one that would pass
  // 2^63 - 1 makes the patch damaged, and the Write before it never happens.
  r.push_back({"relative write past the signed range", ten,
               PatchWriter().write(false, 5, "a").write(true, 0x7FFFFFFFFFFFFFFAull, "b").end().finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  // The header's 16 bytes reach into the trailer: the stream is empty, so cut short.
  r.push_back({"header running into the trailer", ten, std::string("3PS\0\x01\0\0\0\x23\0\xff", 11) + std::string("\x13\0\0\0\0\0\0\0", 8),
               1, "ERROR: damaged patch file {exe}\n\n", ten});
  // A Check region just below 2^63: reading it (and ahead of it) stays inside the range.
  r.push_back({"check region at the top of the range", ten,
               PatchWriter().check(0x7FFFFFFFFFFFFFF0ull, "x").raw("\x2E").end().finish(), 1,
               "ERROR: unknown patch command 2E\n\n", ten});
  // Faults are told in stream order: the Write past the signed range comes before the
  // unknown command (found by the apply fuzzer; its model told the command first).
  r.push_back({"relative write past the signed range, then an unknown command", ten,
               PatchWriter().write(true, 5, "a").write(true, 0x7FFFFFFFFFFFFFFAull, "b").raw("\x07").end().finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  // Counting the chunks of a fill or a move almost 2^63 long must not overflow (found
  // by the apply fuzzer under UBSan).
  r.push_back({"fill almost 2^63 long, then an unknown command", ten,
               PatchWriter().fill(0, 0x7FFFFFFFFFFFFA1Eull, 'x').raw("\x07").end().finish(), 1,
               "ERROR: unknown patch command 07\n\n", ten});
  r.push_back({"move almost 2^63 long, then an unknown command", ten,
               PatchWriter().move(0, 1, 0x7FFFFFFFFFFFFA1Eull).raw("\x07").end().finish(), 1,
               "ERROR: unknown patch command 07\n\n", ten});
  // A move by almost 2^63 runs in whole chunks: working out its steps must not overflow.
  r.push_back({"move across the signed range", ten,
               PatchWriter().move(0, 0x7FFFFFFFFFFFFA1Eull, 0).move(1, 0x7FFFFFFFFFFFFA1Eull, 1).raw("\x07").end().finish(), 1,
               "ERROR: unknown patch command 07\n\n", ten});
  r.push_back({"unknown opcode 05 leaves the target", ten,
               PatchWriter().write(false, 0, "AB").raw("\x05").end().finish(), 1,
               "ERROR: unknown patch command 05\n\n", ten});
  r.push_back({"unknown opcode 20", ten, PatchWriter().raw("\x20").end().finish(), 1,
               "ERROR: unknown patch command 20\n\n", ten});
  r.push_back({"unknown opcode FF", ten, PatchWriter().fill(0, 2, 'z').raw("\xFF").finish(), 1,
               "ERROR: unknown patch command FF\n\n", ten});
  // The file was not the one the patch was made for: the change is undone.
  r.push_back({"result that misses the patched state", ten,
               PatchWriter().check(0, "abc").write(false, 0, "abd").end().finish(), 1,
               "ERROR: {target} does not match the patched state\n\nERROR: {target} was restored to its original content\n\n",
               ten});
  r.push_back({"only mismatching checks", ten, PatchWriter().check(0, "zz").end().finish(), 1,
               "ERROR: {target} does not match the patched state\n\n", ten});
  r.push_back({"check after a command is skipped", ten,
               PatchWriter().write(false, 0, "A").check(0, "nope").end().finish(), 0, "", "A123456789"});

  // Malformed streams never touch the target.
  r.push_back({"no End before the trailer", ten, PatchWriter().write(false, 0, "A").finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"operand cut by the trailer", ten, PatchWriter().write(false, 0, "A").raw("\x02\x01\x02").finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"literal cut by the trailer", ten, PatchWriter().raw(std::string("\x10\x00\x05" "ab", 5)).finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"check record cut short in the check pass", ten, PatchWriter().raw(std::string("\x01\x00\x00", 3)).finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"empty stream", ten, PatchWriter().finish(), 1, "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"move length of 2^63", ten, PatchWriter().write(false, 0, "A").move(0, 1, 1ull << 63).end().finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"fill ending beyond 2^63", ten, PatchWriter().fill((1ull << 63) - 2, 4, 0).end().finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"resize to 2^64-1", ten, PatchWriter().resize(~0ull).end().finish(), 1,
               "ERROR: damaged patch file {exe}\n\n", ten});
  r.push_back({"8-byte write position of 2^63", ten, PatchWriter().writeWithOpcode(0x1E, 1ull << 63, "x").end().finish(),
               1, "ERROR: damaged patch file {exe}\n\n", ten});
  // The maker writes End as the stream's last byte: bytes after it are where damage
  // ended the stream early, and the patch is damaged.
  r.push_back({"bytes after End make the patch damaged", ten,
               PatchWriter().write(false, 1, "b").end().raw("\x05\x05").finish(), 1, "ERROR: damaged patch file {exe}\n\n",
               ten});
  // One byte flipped in the leading Check's opcode: as End, or as a Write that takes
  // the Check's first bytes for its own, it ends the stream at a zero byte of the
  // Check's operands, which would leave a shorter stream with no Check to hold the
  // result to.
  {
    const std::string patched = ten + "abc";
    std::string patch = PatchWriter().check(0, patched).write(false, 10, "abc").end().finish();
    r.push_back({"leading Check over the whole file", ten, patch, 0, "", patched});
    const std::pair<const char*, char> flips[] = {{"00", '\x00'}, {"10", '\x10'}, {"1A", '\x1A'}};
    for (const auto& [name, op] : flips) {
      patch[kHeaderSize] = op;
      r.push_back({std::string("leading Check's opcode flipped to ") + name, ten, patch, 1,
                   "ERROR: damaged patch file {exe}\n\n", ten});
    }
  }

  // Write opcodes.
  {
    PatchWriter p;
    std::string expected(32, '.');
    for (uint8_t op = 0x10; op <= 0x17; ++op) {  // absolute, every width, one byte each
      p.writeWithOpcode(op, op - 0x10, std::string(1, static_cast<char>('a' + op - 0x10)));
      expected[op - 0x10] = static_cast<char>('a' + op - 0x10);
    }
    for (uint8_t op = 0x18; op <= 0x1F; ++op) {  // relative: one byte left untouched each time
      p.writeWithOpcode(op, 1, std::string(1, static_cast<char>('A' + op - 0x18)));
      expected[9 + 2 * (op - 0x18)] = static_cast<char>('A' + op - 0x18);
    }
    r.push_back({"all sixteen write opcodes", std::string(32, '.'), p.end().finish(), 0, "", expected});
  }
  r.push_back({"0x10 with stored length 0 writes one byte", ten, PatchWriter().writeWithOpcode(0x10, 3, "Z").end().finish(),
               0, "", "012Z456789"});
  {
    std::string literal = pattern(65536, 7);
    r.push_back({"0x1F carries 65,536 bytes", ten, PatchWriter().writeWithOpcode(0x1F, 3, literal).end().finish(), 0, "",
                 with(ten, 3, literal)});
    r.push_back({"0x11 carries 65,536 bytes", ten, PatchWriter().writeWithOpcode(0x11, 2, literal).end().finish(), 0, "",
                 with(ten, 2, literal)});
  }

  // Where a relative write counts from.
  r.push_back({"relative first: from 0", ten, PatchWriter().write(true, 2, "R").end().finish(), 0, "", "01R3456789"});
  r.push_back({"relative after a mismatching region", ten,
               PatchWriter().check(3, "abc").write(true, 1, "R").write(false, 3, "abc").end().finish(), 0, "",
               "012abc6R89"});
  r.push_back({"relative after a region past the end", ten,
               PatchWriter().check(8, "89RST").write(true, 0, "R").write(true, 0, "ST").end().finish(), 0, "",
               "0123456789RST"});
  r.push_back({"relative after a fill", ten, PatchWriter().fill(2, 3, '*').write(true, 1, "R").end().finish(), 0, "",
               "01***5R789"});
  r.push_back({"relative after a move onto itself", ten,
               PatchWriter().write(false, 1, "a").move(5, 5, 3).write(true, 0, "R").end().finish(), 0, "", "0aR3456789"});
  r.push_back({"relative after a move of 0 bytes", ten,
               PatchWriter().write(false, 1, "a").move(5, 7, 0).write(true, 0, "R").end().finish(), 0, "", "0aR3456789"});
  r.push_back({"relative after a forward move", ten, PatchWriter().move(4, 1, 3).write(true, 0, "R").end().finish(), 0,
               "", "0456R56789"});
  r.push_back({"relative after a backward move", ten, PatchWriter().move(1, 4, 3).write(true, 0, "R").end().finish(), 0,
               "", "0123123R89"});
  r.push_back({"relative after a backward move of 2 MiB", big,
               PatchWriter().move(0, 1, 2 * kMiB).write(true, 0, "R").end().finish(), 0, "",
               with(moved(big, 0, 1, 2 * kMiB), 1 + kMiB, "R")});
  r.push_back({"relative after a resize below the position", ten,
               PatchWriter().write(false, 8, "ab").resize(4).write(true, 1, "R").end().finish(), 0, "",
               "0123" + zeros(7) + "R"});
  r.push_back({"relative after a skipped check", ten,
               PatchWriter().write(false, 2, "a").check(0, "x").write(true, 0, "R").end().finish(), 0, "", "01aR456789"});

  // Chunk boundaries of moves and fills.
  r.push_back({"forward move of exactly one chunk", big, PatchWriter().move(kMiB + 5, 5, kMiB).end().finish(), 0, "",
               moved(big, kMiB + 5, 5, kMiB)});
  r.push_back({"forward move of a chunk and a byte", big,
               PatchWriter().move(10, 0, kMiB + 1).write(true, 0, "R").end().finish(), 0, "",
               with(moved(big, 10, 0, kMiB + 1), kMiB + 1, "R")});
  r.push_back({"backward move of a chunk and a byte", big,
               PatchWriter().move(0, 10, kMiB + 1).write(true, 0, "R").end().finish(), 0, "",
               with(moved(big, 0, 10, kMiB + 1), 11, "R")});
  r.push_back({"3 MiB move up by one", big, PatchWriter().move(7, 8, 3 * kMiB).end().finish(), 0, "",
               moved(big, 7, 8, 3 * kMiB)});
  r.push_back({"3 MiB move down by one", big, PatchWriter().move(8, 7, 3 * kMiB).end().finish(), 0, "",
               moved(big, 8, 7, 3 * kMiB)});
  r.push_back({"backward move past the end grows the file", ten, PatchWriter().move(2, 15, 4).end().finish(), 0, "",
               ten + zeros(5) + "2345"});
  r.push_back({"move reading past the end gets zero bytes", ten, PatchWriter().move(5, 20, 10).end().finish(), 0, "",
               ten + zeros(10) + "56789" + zeros(5)});
  r.push_back({"fill of a chunk and a byte", ten, PatchWriter().fill(3, kMiB + 1, 0xAB).end().finish(), 0, "",
               "012" + std::string(kMiB + 1, '\xAB')});
  r.push_back({"fill past the end", ten, PatchWriter().fill(20, 5, 'x').end().finish(), 0, "", ten + zeros(10) + "xxxxx"});
  r.push_back({"fill of 0 bytes past the end", ten, PatchWriter().fill(50, 0, 'x').write(true, 0, "R").end().finish(), 0,
               "", ten + zeros(40) + "R"});
  r.push_back({"resize larger and to the same length", ten, PatchWriter().resize(14).resize(14).end().finish(), 0, "",
               ten + zeros(4)});
  r.push_back({"resize right after a buffered write", ten + ten,
               PatchWriter().write(false, 10, "abcdef").resize(12).end().finish(), 0, "", ten + "ab"});

  // The command line.
  const std::string usage = std::string(kUsageLine) + "\n\n";
  r.push_back({"no argument", ten, PatchWriter().write(false, 0, "x").end().finish(), 1, usage, ten});
  r.back().args = {};
  r.push_back({"two arguments", ten, PatchWriter().write(false, 0, "x").end().finish(), 1, usage, ten});
  r.back().args = {"{target}", "{target}"};
  r.push_back({"empty argument", ten, PatchWriter().end().finish(), 1,
               "ERROR: open file  failed\n\nERROR: No such file or directory\n\n", ten});
  r.back().args = {""};
  r.push_back({"target name not valid UTF-8", ten, PatchWriter().write(false, 0, "x").end().finish(), 0, "", "x123456789"});
  r.back().targetName = "t\xFF\xFE.bin";
  r.push_back({"missing target name not valid UTF-8", "", PatchWriter().end().finish(), 1, "ERROR: open file {target} failed\n\nERROR: No such file or directory\n\n", ""});
  r.back().targetName = "m\xE5\xAE.bin";
  r.back().createTarget = false;
  r.push_back({"target name with a backslash", ten, PatchWriter().write(false, 0, "x").end().finish(), 0, "", "x123456789"});
  r.back().targetName = "a\\b.bin";
  addCompressedRows(r, ten);
  addFastDigestRows(r, ten);
  return r;
}

std::vector<Situation> situations(const SystemWords& words) {
  const std::string original = "0123456789", patched = "x123456789", other = "9876543210";
  const std::string commands = PatchWriter().write(false, 0, "x").end().takeStream();
  PatchLabels labels;
  setPatchLabel(labels.name, "Example 1.3");
  setPatchLabel(labels.oldName, "Example 1.2");
  const std::string unnamed = compressedPatchFor(original, patched, commands);
  const std::string named = compressedPatchFor(original, patched, commands, labels);
  const std::string two = words.lineEnd + words.lineEnd;
  const std::string neither =
      "ERROR: {target} is neither the file this patch was made for nor its patched state; it was left as it was" + two;
  return {
      {"patched", Setup::None, original, unnamed, {"{target}"}, 0, "", patched},
      {"no argument (double-clicked)", Setup::None, original, unnamed, {}, 1, kUsageLine + two, original},
      {"the file is not there", Setup::None, "", unnamed, {"{missing}"}, 1,
       "ERROR: open file {missing} failed" + two + "ERROR: " + words.notFound + two, ""},
      {"in use by another program", Setup::Held, original, unnamed, {"{target}"}, 1,
       "ERROR: {target} is in use by another process" + two +
           "ERROR: close the program that uses {target}, then run the update again" + two,
       original},
      {"read-only file", Setup::ReadOnlyFile, original, unnamed, {"{target}"}, 1,
       "ERROR: open file {target} failed" + two + "ERROR: " + words.denied + two +
           "ERROR: run the update as a user who may change {target} (on Windows: as administrator)" + two,
       original},
      {"folder not writable", Setup::ReadOnlyFolder, original, unnamed, {"{target}"}, 1,
       "ERROR: the update cannot create its journal in the folder {folder}" + two + "ERROR: " + words.denied + two +
           "ERROR: run the update as a user who may change files in {folder} (on Windows: as administrator)" + two,
       original},
      {"another version", Setup::None, other, unnamed, {"{target}"}, 1,
       neither + "ERROR: this update is for a file of 10 bytes; run it on that version of the file" + two, other},
      {"another version, named update", Setup::None, other, named, {"{target}"}, 1,
       neither + "ERROR: this update (Example 1.3) is for Example 1.2, a file of 10 bytes; run it on that version of "
                 "the file" + two,
       other, "Example 1.3"},
      {"already patched", Setup::None, patched, unnamed, {"{target}"}, 0, "ERROR: {target} was already patched" + two,
       patched},
      {"already patched, named update", Setup::None, patched, named, {"{target}"}, 0,
       "ERROR: {target} was already patched" + two, patched, "Example 1.3"},
  };
}

