#include "engine/file_state.h"

#include <cstring>

#include "platform/digest.h"

IoStatus digestOf(FileStream& target, platform::DigestKind kind, int64_t begin, int64_t length,
                  uint8_t (&digest)[kDigestSize], bool& whole, WorkMeter* meter) {
  whole = false;
  ChunkBuffer buffer(target.files());
  if (buffer.data() == nullptr) return IoStatus::OutOfMemory;
  platform::Digest sha(kind);
  if (!target.seek(begin, SeekFrom::Start)) return IoStatus::ReadFailed;
  for (int64_t left = length; left > 0;) {
    size_t want = static_cast<size_t>(std::min(left, kChunkSize));
    int64_t got = target.read(buffer.data(), want);
    // A file that changes length while it is read is no state the patch knows of.
    if (got < 0 || !sha.update(buffer.data(), static_cast<size_t>(got))) return IoStatus::ReadFailed;
    if (static_cast<size_t>(got) < want) return IoStatus::Ok;
    left -= got;
    if (meter != nullptr) meter->advance(static_cast<uint64_t>(got));
  }
  if (!sha.finish(digest)) return IoStatus::ReadFailed;
  whole = true;
  return IoStatus::Ok;
}

bool sameState(const FileState& a, const FileState& b) {
  return a.length == b.length && std::memcmp(a.digest, b.digest, kDigestSize) == 0;
}

IoStatus readFileState(FileStream& target, platform::DigestKind kind, FileState& state, WorkMeter* meter) {
  int64_t length = target.length();
  if (length < 0) return IoStatus::ReadFailed;
  bool whole = false;
  IoStatus status = digestOf(target, kind, 0, length, state.digest, whole, meter);
  state.length = static_cast<uint64_t>(length);
  return status == IoStatus::Ok && !whole ? IoStatus::ReadFailed : status;
}

IoStatus examineTarget(FileStream& target, platform::DigestKind kind, const FileState& original,
                       const FileState* patched, TargetState& state, WorkMeter* meter) {
  state = TargetState::Neither;
  int64_t length = target.length();
  if (length < 0) return IoStatus::ReadFailed;
  FileState now;
  now.length = static_cast<uint64_t>(length);
  if (original.length != now.length && (patched == nullptr || patched->length != now.length)) return IoStatus::Ok;
  bool whole = false;
  IoStatus status = digestOf(target, kind, 0, length, now.digest, whole, meter);
  if (status != IoStatus::Ok || !whole) return status;
  if (patched != nullptr && sameState(now, *patched)) {
    state = TargetState::Patched;
  } else if (sameState(now, original)) {
    state = TargetState::Original;
  }
  return IoStatus::Ok;
}
