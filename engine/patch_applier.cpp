#include "engine/patch_applier.h"

#include <cstring>

#include "common/text.h"
#include "platform/console.h"
#include "platform/sha256.h"

namespace {

uint8_t literalBuffer[kLiteralBufferSize];

void printLine(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  platform::writeConsole(formatWide(format, args));
}

uint32_t readLittleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

bool openFile(const std::wstring& path, const std::wstring& mode, bool report, FileStream& stream) {
  auto access = mode.find(L'+') != std::wstring::npos ? platform::FileAccess::ReadWrite : platform::FileAccess::Read;
  if (stream.open(path, access)) return true;
  if (report) printLine(L"ERROR: open file %ls failed\n\n", {path});
  return false;
}

PatchApplier::PatchApplier() : header{}, versionCode(0) {}

void PatchApplier::computeVersionCode() { versionCode = versionCodeOf(header.bytes[4], header.bytes[5], header.bytes[6]); }

bool PatchApplier::reportTargetStatus(IoStatus status) {
  switch (status) {
    case IoStatus::Ok:
      return true;
    case IoStatus::ReadFailed:
      printLine(L"ERROR: read file %ls failed\n\n", {targetPath});
      return false;
    case IoStatus::WriteFailed:
      printLine(L"ERROR: write file %ls failed\n\n", {targetPath});
      return false;
    case IoStatus::OutOfMemory:
      printLine(L"ERROR: not enough memory to patch %ls\n\n", {targetPath});
      return false;
  }
  return false;
}

bool PatchApplier::reportStream(CommandReader::Status status, uint8_t op) {
  switch (status) {
    case CommandReader::Status::Ok:
      return true;
    case CommandReader::Status::Truncated:
      printLine(L"ERROR: damaged patch file %ls\n\n", {patchSourcePath});
      return false;
    case CommandReader::Status::ReadFailed:
      printLine(L"ERROR: read file %ls failed\n\n", {patchSourcePath});
      return false;
    case CommandReader::Status::UnknownOpcode:
      printLine(L"ERROR: unknown patch command %ls\n\n", {toWide(formatString("%02hhX", op))});
      return false;
  }
  return false;
}

bool PatchApplier::apply() {
  if (!openFile(targetPath, L"rb+", true, targetFile)) return false;
  if (!openFile(patchSourcePath, L"rb", true, patchSourceFile)) return closeFiles(false);

  int64_t streamBegin = 0;
  int64_t streamEnd = 0;
  if (!locatePatch(streamBegin, streamEnd)) return closeFiles(false);
  if (versionCode == kCompressedVersionCode) return closeFiles(applyCompressed(streamBegin, streamEnd));
  CommandReader reader(patchSourceFile, streamBegin, streamEnd);

  // The check pass only reads the target, so it runs before the stream is validated.
  CheckOutcome checks = checkPass(reader);
  if (checks == CheckOutcome::Failed) return closeFiles(false);
  if (checks == CheckOutcome::AllMatch) {
    bool closed = closeFiles(true);
    if (closed) printLine(L"ERROR: %ls was already patched\n\n", {targetPath});
    return closed;
  }

  // Nothing may touch the target before the whole stream is known to be well formed.
  bool changed = false;
  if (!runStream(reader, false, changed)) return closeFiles(false);
  if (!runStream(reader, true, changed)) return closeFiles(false);
  if (changed && !targetFile.sync()) {
    reportTargetStatus(IoStatus::WriteFailed);
    return closeFiles(false);
  }
  if (checks == CheckOutcome::Mismatch) {
    // The records describe the patched state: hold the result to them.
    CheckOutcome verified = checkPass(reader);
    if (verified == CheckOutcome::Failed) return closeFiles(false);
    if (verified != CheckOutcome::AllMatch) {
      printLine(L"ERROR: %ls does not match the patched state\n\n", {targetPath});
      return closeFiles(false);
    }
  }
  return closeFiles(true);
}

bool PatchApplier::closeFiles(bool result) {
  patchSourceFile.close();
  if (!targetFile.close() && result) {
    reportTargetStatus(IoStatus::WriteFailed);
    return false;
  }
  return result;
}

bool PatchApplier::locatePatch(int64_t& streamBegin, int64_t& streamEnd) {
  int64_t fileLength = patchSourceFile.length();
  if (fileLength < 0) return reportStream(CommandReader::Status::ReadFailed, 0);
  uint64_t trailer = 0;
  uint8_t bytes[kTrailerSize] = {};
  if (fileLength >= kTrailerSize && patchSourceFile.seek(fileLength - kTrailerSize, SeekFrom::Start)) {
    if (patchSourceFile.read(bytes, kTrailerSize) < 0) return reportStream(CommandReader::Status::ReadFailed, 0);
    for (int i = kTrailerSize - 1; i >= 0; --i) trailer = (trailer << 8) | bytes[i];
  }
  // A trailer of 0 or beyond the file's start leaves the header as it was, which cannot
  // hold the magic on a fresh applier.
  if (trailer != 0 && trailer <= static_cast<uint64_t>(fileLength)) {
    int64_t headerAt = fileLength - static_cast<int64_t>(trailer);
    uint8_t read[kHeaderSize];
    int64_t got = patchSourceFile.seek(headerAt, SeekFrom::Start) ? patchSourceFile.read(read, kHeaderSize) : 0;
    if (got < 0) return reportStream(CommandReader::Status::ReadFailed, 0);
    std::memcpy(header.bytes, read, static_cast<size_t>(got));
  }
  if (readLittleEndian32(header.bytes) != kPatchMagic) {
    printLine(L"ERROR: not support patch file %ls\n\n", {patchSourcePath});
    return false;
  }
  computeVersionCode();
  if (versionCode > kMaxVersionCode && versionCode != kCompressedVersionCode) {
    printLine(L"ERROR: not support patch file version %ls.%ls.%ls\n\n",
              {toWide(formatString("%hhu", header.bytes[4])), toWide(formatString("%hhu", header.bytes[5])),
               toWide(formatString("%hhu", header.bytes[6]))});
    return false;
  }
  streamBegin = fileLength - static_cast<int64_t>(trailer) + kHeaderSize;
  streamEnd = fileLength - kTrailerSize;
  return true;
}

PatchApplier::CheckOutcome PatchApplier::checkPass(CommandReader& reader) {
  uint8_t op = End;
  CommandReader::Status status = reader.rewind() ? reader.readOpcode(op) : CommandReader::Status::ReadFailed;
  if (!reportStream(status, op)) return CheckOutcome::Failed;
  if (op != Check) return CheckOutcome::NoChecks;
  for (;;) {
    Command check;
    if (!reportStream(reader.readOperands(Check, check, nullptr), Check)) return CheckOutcome::Failed;
    RegionOutcome region = checkRegion(check);
    if (region == RegionOutcome::Failed) return CheckOutcome::Failed;
    if (region == RegionOutcome::Mismatch) return CheckOutcome::Mismatch;
    if (!reportStream(reader.readOpcode(op), op)) return CheckOutcome::Failed;
    if (op != Check) return CheckOutcome::AllMatch;
  }
}

PatchApplier::RegionOutcome PatchApplier::checkRegion(const Command& check) {
  if (!commandInRange(check) || !targetFile.seek(static_cast<int64_t>(check.offset), SeekFrom::Start)) {
    return RegionOutcome::Mismatch;  // a region that cannot be reached is not in the patched state
  }
  ChunkBuffer buffer;
  if (buffer.data() == nullptr) {
    reportTargetStatus(IoStatus::OutOfMemory);
    return RegionOutcome::Failed;
  }
  platform::Sha256 sha;
  for (uint64_t left = check.length; left > 0;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
    int64_t got = targetFile.read(buffer.data(), want);
    if (got < 0 || !sha.update(buffer.data(), static_cast<size_t>(got))) {
      reportTargetStatus(IoStatus::ReadFailed);
      return RegionOutcome::Failed;
    }
    if (static_cast<size_t>(got) < want) return RegionOutcome::Mismatch;  // the region runs past the end
    left -= want;
  }
  uint8_t digest[platform::Sha256::kDigestSize];
  if (!sha.finish(digest)) {
    reportTargetStatus(IoStatus::ReadFailed);
    return RegionOutcome::Failed;
  }
  return std::memcmp(digest, check.digest, kDigestSize) == 0 ? RegionOutcome::Match : RegionOutcome::Mismatch;
}

bool PatchApplier::runStream(CommandReader& reader, bool executeCommands, bool& changed) {
  if (!reader.rewind()) return reportStream(CommandReader::Status::ReadFailed, 0);
  for (;;) {
    uint8_t op = End;
    Command command;
    if (!reportStream(reader.readOpcode(op), op)) return false;
    if (op == End) return true;
    if (!reportStream(reader.readOperands(op, command, executeCommands ? literalBuffer : nullptr), op)) return false;
    if (!executeCommands) {
      if (!commandInRange(command)) return reportStream(CommandReader::Status::Truncated, op);
      continue;
    }
    if (op == Check) continue;  // only the leading run is examined, and before this pass
    changed = true;
    if (!execute(command)) return false;
  }
}

bool PatchApplier::execute(const Command& c) {
  auto signedValue = [](uint64_t v) { return static_cast<int64_t>(v); };
  switch (c.op) {
    case Move:
      return moveBlock(signedValue(c.offset), signedValue(c.destination), signedValue(c.length));
    case Fill:
      return fillBlock(signedValue(c.offset), signedValue(c.length), c.value);
    case Resize:
      return resizeTarget(signedValue(c.length));
    default:
      if (isAddOp(c.op)) {
        bool added = targetFile.seek(signedValue(c.offset), isRelativeWrite(c.op) ? SeekFrom::Current : SeekFrom::Start) &&
                     targetFile.add(literalBuffer, c.literalSize);
        return reportTargetStatus(added ? IoStatus::Ok : IoStatus::WriteFailed);
      }
      return writeAt(!isRelativeWrite(c.op), signedValue(c.offset), c.literalSize, literalBuffer);
  }
}
