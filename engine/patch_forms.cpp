#include "engine/patch_forms.h"

#include <algorithm>
#include <cstring>

#include "engine/target_operations.h"
#include "platform/sha256.h"

namespace {

bool readOk(CommandReader::Status status, uint8_t op, const CommandReader& reader, Failure& failure) {
  return status == CommandReader::Status::Ok || passOn(failure, streamFailure(status, op, reader.error()));
}

}  // namespace

bool targetOk(IoStatus status, const FileStream& target, Failure& failure) {
  return status == IoStatus::Ok || passOn(failure, targetFailure(status, target.error()));
}

PlainForm::PlainForm(const FormFiles& files)
    : files_(files), reader_(files.patchSource, files.location.streamBegin, files.location.streamEnd) {}

bool PlainForm::originalState(int64_t length, FileState& state, Failure& failure) {
  files_.meter.expect(length);
  return targetOk(readFileState(files_.target, digestKind(), state, &files_.meter), files_.target, failure);
}

bool PlainForm::leadingCheck(bool& found, Failure& failure) {
  uint8_t op = End;
  CommandReader::Status status = reader_.rewind() ? reader_.readOpcode(op) : CommandReader::Status::ReadFailed;
  found = op == Check;
  return readOk(status, op, reader_, failure);
}

CheckOutcome PlainForm::checkPass(Failure& failure) {
  bool found = false;
  if (!leadingCheck(found, failure)) return CheckOutcome::Failed;
  if (!found) return CheckOutcome::NoChecks;
  uint8_t op = Check;  // the opcode just read
  for (;;) {
    Command check;
    if (!readOk(reader_.readOperands(Check, check, nullptr), Check, reader_, failure)) return CheckOutcome::Failed;
    RegionOutcome region = checkRegion(check, failure);
    if (region == RegionOutcome::Failed) return CheckOutcome::Failed;
    if (region == RegionOutcome::Mismatch) return CheckOutcome::Mismatch;
    if (!readOk(reader_.readOpcode(op), op, reader_, failure)) return CheckOutcome::Failed;
    if (op != Check) return CheckOutcome::AllMatch;
  }
}

PlainForm::RegionOutcome PlainForm::checkRegion(const Command& check, Failure& failure) {
  FileStream& target = files_.target;
  if (!commandInRange(check) || !target.seek(static_cast<int64_t>(check.offset), SeekFrom::Start)) {
    return RegionOutcome::Mismatch;  // a region that cannot be reached is not in the patched state
  }
  ChunkBuffer buffer(files_.files);
  if (buffer.data() == nullptr) {
    passOn(failure, {Problem::OutOfMemory});
    return RegionOutcome::Failed;
  }
  platform::Sha256 sha;
  for (uint64_t left = check.length; left > 0;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
    int64_t got = target.read(buffer.data(), want);
    if (got < 0 || !sha.update(buffer.data(), static_cast<size_t>(got))) {
      passOn(failure, targetFailure(IoStatus::ReadFailed, target.error()));
      return RegionOutcome::Failed;
    }
    if (static_cast<size_t>(got) < want) return RegionOutcome::Mismatch;  // the region runs past the end
    left -= want;
  }
  uint8_t digest[platform::Sha256::kDigestSize];
  if (!sha.finish(digest)) {
    passOn(failure, targetFailure(IoStatus::ReadFailed, target.error()));
    return RegionOutcome::Failed;
  }
  return std::memcmp(digest, check.digest, kDigestSize) == 0 ? RegionOutcome::Match : RegionOutcome::Mismatch;
}

// The compressed version. Unlike a plain patch, it knows the original as well as the
// patched file, so a file that is neither is refused before anything is decoded or
// changed, and the patched state is told by the whole file, its length included.

CompressedForm::CompressedForm(const FormFiles& files, PatchPreamble& preamble) : files_(files), preamble_(preamble) {}

bool CompressedForm::open(Failure& failure) {
  PatchLocation& location = files_.location;
  if (!readPreamble(files_.patchSource, location, preamble_)) return passOn(failure, containerFailure(location));
  if (preamble_.stored) {
    // The commands end where the patch does: any other length is damage, told before
    // their digest is taken.
    reader_.emplace(CommandReader::uncompressed(files_.patchSource, location.commandsBegin(), location.streamEnd));
    return static_cast<uint64_t>(location.streamEnd - location.commandsBegin()) == preamble_.commandsLength ||
           passOn(failure, {Problem::DamagedPatch, FileRole::Patch});
  }
  decoded_.emplace(files_.patchSource, location.commandsBegin(), location.streamEnd, preamble_.commandsLength,
                   location.digestKind());
  reader_.emplace(*decoded_);
  switch (decoded_->open(preamble_.lzmaProperties)) {
    case LzmaSource::Status::Ok:
      return true;
    case LzmaSource::Status::OutOfMemory:
      return passOn(failure, {Problem::OutOfMemory});
    case LzmaSource::Status::ReadFailed:
      return passOn(failure, streamFailure(CommandReader::Status::ReadFailed, 0, decoded_->error()));
    case LzmaSource::Status::Damaged:
      break;
  }
  return passOn(failure, {Problem::DamagedPatch, FileRole::Patch});
}

bool CompressedForm::examine(TargetState& state, Failure& failure) {
  state = TargetState::Neither;
  return targetOk(
      examineTarget(files_.target, digestKind(), preamble_.original, &preamble_.patched, state, &files_.meter),
      files_.target, failure);
}

CheckOutcome CompressedForm::testBefore(Failure& failure) {
  TargetState state = TargetState::Neither;
  if (!examine(state, failure)) return CheckOutcome::Failed;
  if (state == TargetState::Patched) return CheckOutcome::AllMatch;
  if (state == TargetState::Original) return CheckOutcome::Mismatch;
  // The line tells what the patch is for: the original's length is in its preamble.
  passOn(failure, {Problem::NeitherState, FileRole::Target, 0, static_cast<int64_t>(preamble_.original.length)});
  return CheckOutcome::Failed;
}

CheckOutcome CompressedForm::testAfter(Failure& failure) {
  TargetState state = TargetState::Neither;
  if (!examine(state, failure)) return CheckOutcome::Failed;
  return state == TargetState::Patched ? CheckOutcome::AllMatch : CheckOutcome::Mismatch;
}

bool CompressedForm::keepDecoded(const std::wstring& targetPath, Failure& failure) {
  if (preamble_.stored) return storedIntact(failure);
  if (preamble_.commandsLength <= LzmaSource::kRingSize || !files_.decodedCopy.openScratch(targetPath)) return true;
  return decoded_->copyTo(files_.decodedCopy) == LzmaSource::Status::Ok ||
         passOn(failure, {Problem::DamagedPatch, FileRole::Patch});
}

bool CompressedForm::storedIntact(Failure& failure) {
  // Checked before the walk, so that no damage to them is taken for a command: they are
  // the patch's own bytes, and this one read of them is all their check costs.
  const PatchLocation& location = files_.location;
  uint8_t digest[kDigestSize];
  bool whole = false;
  IoStatus read = digestOf(files_.patchSource, digestKind(), location.commandsBegin(),
                           static_cast<int64_t>(preamble_.commandsLength), digest, whole);
  if (read == IoStatus::OutOfMemory) return passOn(failure, {Problem::OutOfMemory});
  if (read != IoStatus::Ok) {
    return passOn(failure, streamFailure(CommandReader::Status::ReadFailed, 0, files_.patchSource.error()));
  }
  return (whole && std::memcmp(digest, preamble_.commandsDigest, kDigestSize) == 0) ||
         passOn(failure, {Problem::DamagedPatch, FileRole::Patch});
}

bool CompressedForm::streamIntact(Failure& failure) {
  if (preamble_.stored) return true;  // checked before the walk
  // LZMA itself would pass many a damaged stream: the decoded commands must be the very
  // ones the patch was made with, before the first of them runs.
  uint8_t digest[kDigestSize];
  LzmaSource::Status ended = decoded_->finishEnd();
  if (!decoded_->finishDigest(digest) || ended == LzmaSource::Status::ReadFailed) {
    return passOn(failure, streamFailure(CommandReader::Status::ReadFailed, 0, decoded_->error()));
  }
  return (ended == LzmaSource::Status::Ok && std::memcmp(digest, preamble_.commandsDigest, kDigestSize) == 0) ||
         passOn(failure, {Problem::DamagedPatch, FileRole::Patch});
}

void CompressedForm::readKeptCopy() {
  FileStream& copy = files_.decodedCopy;
  if (preamble_.stored || !copy.isOpen() || decoded_->copied() != preamble_.commandsLength || !copy.flush()) return;
  *reader_ = CommandReader::decodedCopy(copy, static_cast<int64_t>(preamble_.commandsLength));
  decoded_.reset();  // its memory goes back before the run takes its own
}

PatchForm::PatchForm(const FormFiles& files, PatchPreamble& preamble) {
  if (files.location.compressed()) {
    forms_.emplace<CompressedForm>(files, preamble);
  } else {
    forms_.emplace<PlainForm>(files);
  }
}
