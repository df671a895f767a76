// The applier's path for the compressed patch version (2.0.0). Unlike a plain patch, it
// knows the original as well as the patched file, so a file that is neither is refused
// before anything is decoded or changed, and the patched state is told by the whole
// file, its length included.

#include <cstring>

#include "common/text.h"
#include "engine/file_state.h"
#include "engine/lzma_source.h"
#include "engine/patch_applier.h"
#include "engine/patch_preamble.h"
#include "platform/console.h"

namespace {

void printLine(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  platform::writeConsole(formatWide(format, args));
}

}  // namespace

bool PatchApplier::applyCompressed(int64_t streamBegin, int64_t streamEnd) {
  uint8_t bytes[kPreambleSize];
  if (streamEnd - streamBegin < kPreambleSize) return reportStream(CommandReader::Status::Truncated, 0);
  int64_t got = patchSourceFile.seek(streamBegin, SeekFrom::Start) ? patchSourceFile.read(bytes, kPreambleSize) : -1;
  if (got != kPreambleSize) {
    return reportStream(got < 0 ? CommandReader::Status::ReadFailed : CommandReader::Status::Truncated, 0);
  }
  PatchPreamble preamble;
  parsePreamble(bytes, preamble);

  TargetState state = TargetState::Neither;
  if (!reportTargetStatus(examineTarget(targetFile, preamble, state))) return false;
  if (state == TargetState::Patched) {
    printLine(L"ERROR: %ls was already patched\n\n", {targetPath});
    return true;
  }
  if (state == TargetState::Neither) {
    printLine(L"ERROR: %ls is neither the file this patch was made for nor its patched state; it was left as it was\n\n",
              {targetPath});
    return false;
  }

  LzmaSource decoded(patchSourceFile, streamBegin + kPreambleSize, streamEnd, preamble.commandsLength);
  LzmaSource::Status opened = decoded.open(preamble.lzmaProperties);
  if (opened == LzmaSource::Status::OutOfMemory) return reportTargetStatus(IoStatus::OutOfMemory);
  if (opened != LzmaSource::Status::Ok) return reportStream(CommandReader::Status::Truncated, 0);
  CommandReader reader(decoded);

  // The decoded commands must be exactly the ones the patch was made with before the
  // first of them runs: LZMA itself would pass many a damaged stream.
  bool changed = false;
  if (!runStream(reader, false, changed)) return false;
  uint8_t digest[kDigestSize];
  if (!decoded.finishDigest(digest)) return reportStream(CommandReader::Status::ReadFailed, 0);
  LzmaSource::Status ended = decoded.finishEnd();
  if (ended == LzmaSource::Status::ReadFailed) return reportStream(CommandReader::Status::ReadFailed, 0);
  if (ended != LzmaSource::Status::Ok || std::memcmp(digest, preamble.commandsDigest, kDigestSize) != 0) {
    return reportStream(CommandReader::Status::Truncated, 0);
  }

  // The first relative command counts from the file's start, not from where the
  // examination left the position.
  if (!targetFile.seek(0, SeekFrom::Start)) return reportTargetStatus(IoStatus::ReadFailed);
  if (!runStream(reader, true, changed)) return false;
  if (changed && !targetFile.sync()) return reportTargetStatus(IoStatus::WriteFailed);
  if (!reportTargetStatus(examineTarget(targetFile, preamble, state))) return false;
  if (state != TargetState::Patched) {
    printLine(L"ERROR: %ls does not match the patched state\n\n", {targetPath});
    return false;
  }
  return true;
}
