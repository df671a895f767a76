#include "tools/inspect.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/little_endian.h"
#include "engine/command_reader.h"
#include "engine/patch_steps.h"
#include "engine/file_stream.h"
#include "engine/file_state.h"
#include "engine/lzma_source.h"
#include "engine/patch_container.h"
#include "engine/patch_preamble.h"
#include "platform/native_text.h"
#include "tools/maker_files.h"
#include "tools/maker_system.h"

namespace {

// What one kind of command adds up to. The bytes stay 0 for resizes and later checks, where only
// the count is kept.
struct Tally {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// Two lowercase digits per byte, so 0A FF becomes "0aff". The buffer's third char holds the
// terminating NUL of snprintf.
std::string hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// The constant false lets a caller report and give up in one return statement.
bool fail(const std::string& path, const char* reason) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), reason);
  return false;
}

// Words a reader's failure for the user. The opcode matters only for an unknown command; every
// status without a case of its own is reported as a stream cut short. `at` counts from the start
// of the command stream, after decompression if there is any, not from the start of the file.
bool failStatus(const std::string& path, CommandReader::Status status, uint8_t op, int64_t at) {
  char text[96];
  switch (status) {
    case CommandReader::Status::ReadFailed:
      return fail(path, "cannot read the file");
    case CommandReader::Status::UnknownOpcode:
      std::snprintf(text, sizeof text, "damaged patch: unknown command %02X at stream offset %" PRId64, op, at);
      return fail(path, text);
    default:
      std::snprintf(text, sizeof text, "damaged patch: the command stream is cut short at stream offset %" PRId64, at);
      return fail(path, text);
  }
}

// The applier's locator, with the maker's words for what it found wrong. Stricter than
// the applier: a trailer that leaves no room for a whole header and the trailer after
// it leads to no header here, whatever bytes are there.
bool locate(FileStream& file, const std::string& path, PatchLocation& at) {
  at = locatePatch(file);
  if (at.fault == ContainerFault::ReadFailed) return fail(path, "cannot read the file");
  if (at.fault == ContainerFault::ForgedSignature) {
    return fail(path, "not a patch: its signature's certificate-table entry is not one a signing tool writes");
  }
  if (at.fileLength < kHeaderSize + kTrailerSize) return fail(path, "not a patch: too short to hold one");
  if (at.fault == ContainerFault::TrailerPastStart || at.trailer < static_cast<uint64_t>(kHeaderSize + kTrailerSize)) {
    return fail(path, "not a patch: the trailer does not lead to a header");
  }
  if (at.fault == ContainerFault::WrongMagic) return fail(path, "not a patch: no patch header where the trailer points");
  if (at.fault == ContainerFault::VersionTooNew) {
    char text[80];
    std::snprintf(text, sizeof text, "unsupported patch version %u.%u.%u", at.versionMajor(), at.versionMinor(),
                  at.versionPatch());
    return fail(path, text);
  }
  return true;
}

void listCommand(std::FILE* out, const Command& c) {
  switch (c.op) {
    case Check:
      std::fprintf(out, "  Check  offset %" PRIu64 " length %" PRIu64 " sha256 %s\n", c.offset, c.length,
                   hex(c.digest, kDigestSize).c_str());
      break;
    case Move:
      std::fprintf(out, "  Move   %" PRIu64 " -> %" PRIu64 " length %" PRIu64 "\n", c.offset, c.destination, c.length);
      break;
    case Fill:
      std::fprintf(out, "  Fill   offset %" PRIu64 " count %" PRIu64 " value 0x%02x\n", c.offset, c.length, c.value);
      break;
    case Resize:
      std::fprintf(out, "  Resize %" PRIu64 "\n", c.length);
      break;
    default:
      // Add and Write each cover several opcodes, hence the raw opcode at the end of the line. A
      // plus sign marks a relative offset, an at sign an absolute one.
      std::fprintf(out, "  %s  %s %" PRIu64 " size %u (opcode 0x%02X)\n", isAddOp(c.op) ? "Add  " : "Write",
                   isRelativeWrite(c.op) ? "+" : "@", c.offset, c.literalSize, c.op);
      break;
  }
}

void printState(std::FILE* out, const char* name, const FileState& state, platform::DigestKind kind) {
  // A 128-bit digest is shown without the zero bytes that pad it.
  const bool xxh3 = kind == platform::DigestKind::Xxh3;
  std::fprintf(out, "%s %" PRIu64 " bytes, %s %s\n", name, state.length, xxh3 ? "xxh3-128" : "sha256",
               hex(state.digest, xxh3 ? 16 : kDigestSize).c_str());
}

// Reads and shows the preamble of a compressed patch; `begin` moves past it.
bool showPreamble(FileStream& file, const std::string& path, PatchLocation& at, int64_t& begin, PatchPreamble& preamble,
                  std::FILE* out) {
  if (!readPreamble(file, at, preamble)) {
    switch (at.fault) {
      case ContainerFault::ReadFailed:
        return fail(path, "cannot read the file");
      case ContainerFault::UnknownFlags:
        return fail(path, "not a patch this version can read: its header has flags it does not know");
      case ContainerFault::BadLabels:
        return fail(path, "damaged patch: its names are not well formed");
      default:
        return fail(path, "damaged patch: the preamble is cut short");
    }
  }
  const int64_t end = at.streamEnd;
  begin = at.commandsBegin();
  printState(out, "original", preamble.original, preamble.digestKind);
  printState(out, "patched ", preamble.patched, preamble.digestKind);
  if (!preamble.labels.name.empty()) std::fprintf(out, "name     %s\n", std::string(preamble.labels.name.text()).c_str());
  if (!preamble.labels.oldName.empty()) {
    std::fprintf(out, "for      %s\n", std::string(preamble.labels.oldName.text()).c_str());
  }
  if (preamble.stored) {
    std::fprintf(out, "commands %" PRIu64 " bytes, stored\n", preamble.commandsLength);
    return true;
  }
  uint32_t dictionary = little_endian::load32(preamble.lzmaProperties + 1);
  std::fprintf(out, "commands %" PRIu64 " bytes, LZMA-compressed to %" PRId64 " (%.1f%%), dictionary %u bytes\n",
               preamble.commandsLength, end - begin,
               preamble.commandsLength == 0 ? 0.0 : 100.0 * static_cast<double>(end - begin) / static_cast<double>(preamble.commandsLength),
               dictionary);
  return true;
}

}  // namespace

bool inspectPatch(const std::string& path, bool list, std::FILE* out) {
  // Opened once the maker's way first, which says what is wrong with a path that is no
  // readable regular file (a folder, a device) in the maker's words.
  InputFile probe;
  if (!probe.open(path)) return false;
  FileStream file(makerFiles());
  if (!file.open(platform::decodeNative(path), platform::FileAccess::Read)) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), maker_system::describeError(platform::lastFileError()).c_str());
    return false;
  }
  PatchLocation at;
  if (!locate(file, path, at)) return false;
  int64_t begin = at.streamBegin;
  const int64_t end = at.streamEnd;

  std::fprintf(out, "patch version %u.%u.%u, %" PRId64 " bytes appended (%" PRId64 " bytes of commands)\n",
               at.versionMajor(), at.versionMinor(), at.versionPatch(), end + kTrailerSize - at.headerAt, end - begin);
  bool compressed = at.compressed();
  PatchPreamble preamble;
  if (compressed && !showPreamble(file, path, at, begin, preamble, out)) return false;
  // Only LZMA-compressed commands go through the decoder.
  const bool decode = compressed && !preamble.stored;
  LzmaSource decoded(file, begin, end, preamble.commandsLength, at.digestKind());
  if (decode && decoded.open(preamble.lzmaProperties) != LzmaSource::Status::Ok) {
    return fail(path, "damaged patch: the compressed commands cannot be decoded");
  }
  std::optional<CommandReader> reader;
  if (decode) {
    reader.emplace(decoded);
  } else if (compressed) {
    reader.emplace(CommandReader::uncompressed(file, begin, end));
  } else {
    reader.emplace(file, begin, end);
  }
  if (!reader->rewind()) return fail(path, "cannot read the file");
  Tally moves, fills, resizes, writes, adds, laterChecks;
  uint64_t relativeWrites = 0, leadingChecks = 0;
  bool leading = !compressed;
  for (;;) {
    int64_t at = decode ? static_cast<int64_t>(decoded.delivered()) : file.tell() - begin;
    uint8_t op = End;
    Command c;
    CommandReader::Status status = reader->readOpcode(op);
    if (status == CommandReader::Status::Ok && op != End) status = reader->readOperands(op, c, nullptr);
    if (status != CommandReader::Status::Ok) return failStatus(path, status, op, at);
    if (op == End) break;
    if (!commandInRange(c)) return failStatus(path, CommandReader::Status::Truncated, op, at);
    if (op == Check && leading) {
      std::fprintf(out, "check %" PRIu64 " +%" PRIu64 " sha256 %s\n", c.offset, c.length,
                   hex(c.digest, kDigestSize).c_str());
      ++leadingChecks;
      continue;
    }
    leading = false;
    if (list) listCommand(out, c);
    switch (op) {
      case Check:
        laterChecks.count++;
        break;
      case Move:
        moves.count++;
        moves.bytes += c.length;
        break;
      case Fill:
        fills.count++;
        fills.bytes += c.length;
        break;
      case Resize:
        resizes.count++;
        break;
      default:
        if (isAddOp(op)) {
          adds.count++;
          adds.bytes += c.literalSize;
          break;
        }
        writes.count++;
        writes.bytes += c.literalSize;
        relativeWrites += isRelativeWrite(op) ? 1 : 0;
        break;
    }
  }
  if (compressed) {
    uint8_t digest[kDigestSize] = {};
    bool whole = false;
    bool intact = decode ? decoded.finishEnd() == LzmaSource::Status::Ok && decoded.finishDigest(digest)
                         : end - begin == static_cast<int64_t>(preamble.commandsLength) &&
                               digestOf(file, at.digestKind(), begin, end - begin, digest, whole) == IoStatus::Ok &&
                               whole;
    if (!intact || std::memcmp(digest, preamble.commandsDigest, kDigestSize) != 0) {
      return fail(path, "damaged patch: the decoded commands are not the ones the preamble states");
    }
  } else if (leadingChecks == 0) {
    std::fprintf(out, "no check records: the patch is applied to any file\n");
  }
  std::fprintf(out, "Move    %10" PRIu64 " commands %14" PRIu64 " bytes moved\n", moves.count, moves.bytes);
  std::fprintf(out, "Fill    %10" PRIu64 " commands %14" PRIu64 " bytes filled\n", fills.count, fills.bytes);
  std::fprintf(out, "Write   %10" PRIu64 " commands %14" PRIu64 " literal bytes (%" PRIu64 " relative)\n",
               writes.count, writes.bytes, relativeWrites);
  if (compressed) {
    std::fprintf(out, "Add     %10" PRIu64 " commands %14" PRIu64 " difference bytes\n", adds.count, adds.bytes);
  }
  std::fprintf(out, "Resize  %10" PRIu64 " commands\n", resizes.count);
  if (laterChecks.count > 0) std::fprintf(out, "Check   %10" PRIu64 " commands (skipped)\n", laterChecks.count);

  // What any undo journal must keep: the bytes the patch overwrites or cuts off that no
  // move carries along. The original's length is not in the patch: until a Resize names
  // a length, every range counts as inside the file, and that first Resize cuts nothing.
  std::vector<uint8_t> literal(kMaxLiteralSize);
  PatchSteps steps(*reader, literal.data());
  if (!steps.start(PatchSteps::first(reader->begin(), 0))) return fail(path, "cannot read the file");
  int64_t length = std::numeric_limits<int64_t>::max();
  bool lengthKnown = false;
  int64_t destroyed = 0;
  for (;;) {
    Step whole;
    int64_t count = 0;
    PatchSteps::Status status = steps.nextCommand(whole, count);
    if (status == PatchSteps::Status::End) break;
    if (status == PatchSteps::Status::Failed) return failStatus(path, steps.failure(), steps.failedOp(), 0);
    if (whole.kind != StepKind::SetLength || lengthKnown) destroyed += destroyedBytes(whole, length);
    lengthKnown = lengthKnown || whole.kind == StepKind::SetLength;
    length = lengthAfter(whole, length);
  }
  std::fprintf(out, "Destroys %" PRId64 " bytes of the original: overwritten or cut off and kept by no move, what "
               "an undo journal must hold\n", destroyed);
  return true;
}
