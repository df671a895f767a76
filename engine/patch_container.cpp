#include "engine/patch_container.h"

#include <cstring>

#include "common/little_endian.h"
#include "platform/file.h"

namespace {

PatchLocation& stop(PatchLocation& at, ContainerFault fault, int error = 0) {
  at.fault = fault;
  at.error = error;
  return at;
}

bool refuse(PatchLocation& at, ContainerFault fault, int error = 0) {
  stop(at, fault, error);
  return false;
}

}  // namespace

PatchLocation locatePatch(FileStream& file) {
  PatchLocation at;
  at.fileLength = file.length();
  if (at.fileLength < 0) return stop(at, ContainerFault::ReadFailed, platform::lastFileError());
  if (at.fileLength < kTrailerSize) return stop(at, ContainerFault::NoTrailer);
  uint8_t trailer[kTrailerSize] = {};
  // A read that comes back short leaves the rest of the trailer 0, and a seek that fails
  // all of it: the walk then stops at a trailer that leads nowhere, as for a file that
  // ends there.
  if (file.seek(at.fileLength - kTrailerSize, SeekFrom::Start) && file.read(trailer, kTrailerSize) < 0) {
    return stop(at, ContainerFault::ReadFailed, platform::lastFileError());
  }
  at.trailer = little_endian::load64(trailer);
  if (at.trailer == 0) return stop(at, ContainerFault::TrailerZero);
  if (at.trailer > static_cast<uint64_t>(at.fileLength)) return stop(at, ContainerFault::TrailerPastStart);
  at.headerAt = at.fileLength - static_cast<int64_t>(at.trailer);
  at.streamBegin = at.headerAt + kHeaderSize;
  at.streamEnd = at.fileLength - kTrailerSize;
  int64_t got = file.seek(at.headerAt, SeekFrom::Start) ? file.read(at.header, kHeaderSize) : 0;
  if (got < 0) return stop(at, ContainerFault::ReadFailed, platform::lastFileError());
  std::memset(at.header + got, 0, static_cast<size_t>(kHeaderSize - got));
  if (little_endian::load32(at.header) != kPatchMagic) return stop(at, ContainerFault::WrongMagic);
  if (at.versionCode() > kMaxVersionCode && !at.compressed()) return stop(at, ContainerFault::VersionTooNew);
  if (at.trailer < static_cast<uint64_t>(kHeaderSize + kTrailerSize)) return stop(at, ContainerFault::HeaderTooShort);
  return at;
}

bool readPreamble(FileStream& file, PatchLocation& at, PatchPreamble& preamble) {
  uint8_t bytes[kPreambleSize];
  if (at.streamEnd - at.streamBegin < kPreambleSize) return refuse(at, ContainerFault::PreambleTooShort);
  int64_t got = file.seek(at.streamBegin, SeekFrom::Start) ? file.read(bytes, kPreambleSize) : -1;
  if (got < 0) return refuse(at, ContainerFault::ReadFailed, platform::lastFileError());
  if (got != kPreambleSize) return refuse(at, ContainerFault::PreambleTooShort);
  parsePreamble(bytes, preamble);
  return true;
}
