// The applier's part for the compressed patch version (2.0.0). Unlike a plain patch, it
// knows the original as well as the patched file, so a file that is neither is refused
// before anything is decoded or changed, and the patched state is told by the whole
// file, its length included.

#include <cstring>

#include "common/text.h"
#include "engine/file_state.h"
#include "engine/patch_applier.h"
#include "platform/console.h"

namespace {

void printLine(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  platform::writeConsole(formatWide(format, args));
}

}  // namespace

bool PatchApplier::openCompressed(int64_t streamBegin, int64_t streamEnd, std::optional<LzmaSource>& decoded) {
  uint8_t bytes[kPreambleSize];
  if (streamEnd - streamBegin < kPreambleSize) return reportStream(CommandReader::Status::Truncated, 0);
  int64_t got = patchSourceFile.seek(streamBegin, SeekFrom::Start) ? patchSourceFile.read(bytes, kPreambleSize) : -1;
  if (got != kPreambleSize) {
    return reportStream(got < 0 ? CommandReader::Status::ReadFailed : CommandReader::Status::Truncated, 0);
  }
  parsePreamble(bytes, preamble);
  decoded.emplace(patchSourceFile, streamBegin + kPreambleSize, streamEnd, preamble.commandsLength);
  LzmaSource::Status opened = decoded->open(preamble.lzmaProperties);
  if (opened == LzmaSource::Status::OutOfMemory) return reportTargetStatus(IoStatus::OutOfMemory);
  if (opened == LzmaSource::Status::ReadFailed) return reportStream(CommandReader::Status::ReadFailed, 0);
  return opened == LzmaSource::Status::Ok || reportStream(CommandReader::Status::Truncated, 0);
}

PatchApplier::CheckOutcome PatchApplier::originalTest() {
  TargetState state = TargetState::Neither;
  if (!reportTargetStatus(examineTarget(targetFile, preamble, state))) return CheckOutcome::Failed;
  if (state == TargetState::Patched) return CheckOutcome::AllMatch;
  if (state == TargetState::Original) return CheckOutcome::Mismatch;
  printLine(L"ERROR: %ls is neither the file this patch was made for nor its patched state; it was left as it was\n\n",
            {targetPath});
  return CheckOutcome::Failed;
}

PatchApplier::CheckOutcome PatchApplier::patchedTest(CommandReader& reader) {
  if (!compressed) return checkPass(reader);
  TargetState state = TargetState::Neither;
  if (!reportTargetStatus(examineTarget(targetFile, preamble, state))) return CheckOutcome::Failed;
  return state == TargetState::Patched ? CheckOutcome::AllMatch : CheckOutcome::Mismatch;
}

bool PatchApplier::decodedIntact(LzmaSource& decoded) {
  // LZMA itself would pass many a damaged stream: the decoded commands must be the very
  // ones the patch was made with, before the first of them runs.
  uint8_t digest[kDigestSize];
  LzmaSource::Status ended = decoded.finishEnd();
  if (!decoded.finishDigest(digest) || ended == LzmaSource::Status::ReadFailed) {
    return reportStream(CommandReader::Status::ReadFailed, 0);
  }
  return (ended == LzmaSource::Status::Ok && std::memcmp(digest, preamble.commandsDigest, kDigestSize) == 0) ||
         reportStream(CommandReader::Status::Truncated, 0);
}
