#include "engine/patch_container.h"

#include <algorithm>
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

namespace {

// Reads exactly `size` bytes at `position`; false on a failed read (fault set) or a
// short one (`whole` false).
bool readExactly(FileStream& file, int64_t position, uint8_t* out, int64_t size, bool& whole, PatchLocation& at) {
  whole = false;
  int64_t got = file.seek(position, SeekFrom::Start) ? file.read(out, static_cast<size_t>(size)) : 0;
  if (got < 0) return refuse(at, ContainerFault::ReadFailed, file.error());
  whole = got == size;
  return true;
}

// Sets at.certificateTable when the file is a PE file whose data directory names a
// certificate table; false with ForgedSignature for an entry no signing tool writes, or
// with ReadFailed.
bool findCertificateTable(FileStream& file, PatchLocation& at) {
  constexpr int64_t kPeOffsetField = 0x3C;
  constexpr int64_t kCoffSize = 20;
  constexpr int64_t kCertificateEntry = 4;
  uint8_t dos[kPeOffsetField + 4];
  bool whole = false;
  if (!readExactly(file, 0, dos, sizeof dos, whole, at)) return false;
  if (!whole || dos[0] != 'M' || dos[1] != 'Z') return true;
  const int64_t pe = little_endian::load32(dos + kPeOffsetField);
  // The PE signature, the COFF header and the optional header up to the end of the
  // PE32+ data directory (the larger of the two layouts).
  uint8_t headers[4 + kCoffSize + 240] = {};
  if (pe + static_cast<int64_t>(4 + kCoffSize + 2) > at.fileLength) return true;
  const int64_t available = std::min<int64_t>(sizeof headers, at.fileLength - pe);
  if (!readExactly(file, pe, headers, available, whole, at)) return false;
  if (!whole || std::memcmp(headers, "PE\0\0", 4) != 0) return true;
  const int64_t optionalSize = little_endian::load16(headers + 4 + 16);
  const uint8_t* optional = headers + 4 + kCoffSize;
  const uint16_t magic = little_endian::load16(optional);
  int64_t countAt = 0;
  if (magic == 0x10B) {
    countAt = 92;  // PE32
  } else if (magic == 0x20B) {
    countAt = 108;  // PE32+
  } else {
    return true;
  }
  const int64_t entryAt = countAt + 4 + 8 * kCertificateEntry;
  if (optionalSize < entryAt + 8 || available < 4 + kCoffSize + entryAt + 8) return true;
  if (little_endian::load32(optional + countAt) <= kCertificateEntry) return true;
  const int64_t offset = little_endian::load32(optional + entryAt);
  const int64_t size = little_endian::load32(optional + entryAt + 4);
  if (offset == 0 && size == 0) return true;  // unsigned
  const int64_t headersEnd = pe + 4 + kCoffSize + optionalSize;
  if (offset < headersEnd || size < 8 || offset + size != at.fileLength) {
    return refuse(at, ContainerFault::ForgedSignature);
  }
  at.certificateTable = offset;
  return true;
}

// The walk back from a trailer that ends at `end`.
PatchLocation walkFrom(FileStream& file, const PatchLocation& start, int64_t end) {
  PatchLocation at = start;
  at.patchEnd = end;
  if (end < kTrailerSize) return stop(at, ContainerFault::NoTrailer);
  uint8_t trailer[kTrailerSize] = {};
  // A read that comes back short leaves the rest of the trailer 0, and a seek that fails
  // all of it: the walk then stops at a trailer that leads nowhere, as for a file that
  // ends there.
  if (file.seek(end - kTrailerSize, SeekFrom::Start) && file.read(trailer, kTrailerSize) < 0) {
    return stop(at, ContainerFault::ReadFailed, file.error());
  }
  at.trailer = little_endian::load64(trailer);
  if (at.trailer == 0) return stop(at, ContainerFault::TrailerZero);
  if (at.trailer > static_cast<uint64_t>(end)) return stop(at, ContainerFault::TrailerPastStart);
  at.headerAt = end - static_cast<int64_t>(at.trailer);
  at.streamBegin = at.headerAt + kHeaderSize;
  at.streamEnd = end - kTrailerSize;
  int64_t got = file.seek(at.headerAt, SeekFrom::Start) ? file.read(at.header, kHeaderSize) : 0;
  if (got < 0) return stop(at, ContainerFault::ReadFailed, file.error());
  std::memset(at.header + got, 0, static_cast<size_t>(kHeaderSize - got));
  if (little_endian::load32(at.header) != kPatchMagic) return stop(at, ContainerFault::WrongMagic);
  if (at.versionCode() > kMaxVersionCode && !at.compressed()) return stop(at, ContainerFault::VersionTooNew);
  if (at.trailer < static_cast<uint64_t>(kHeaderSize + kTrailerSize)) return stop(at, ContainerFault::HeaderTooShort);
  return at;
}

// Faults that say no trailer ends here, so that one may end a few zero bytes earlier.
bool noTrailerHere(ContainerFault fault) {
  return fault == ContainerFault::NoTrailer || fault == ContainerFault::TrailerZero ||
         fault == ContainerFault::TrailerPastStart || fault == ContainerFault::WrongMagic;
}

}  // namespace

PatchLocation locatePatch(FileStream& file) {
  PatchLocation at;
  at.fileLength = file.length();
  if (at.fileLength < 0) return stop(at, ContainerFault::ReadFailed, file.error());
  if (!findCertificateTable(file, at)) return at;
  const int64_t end = at.certificateTable >= 0 ? at.certificateTable : at.fileLength;
  PatchLocation first = walkFrom(file, at, end);
  if (!noTrailerHere(first.fault)) return first;
  // Zero padding a signing tool may have put after the trailer.
  constexpr int kMaxPadding = 7;
  uint8_t before[kMaxPadding] = {};
  const int64_t room = std::min<int64_t>(kMaxPadding, end);
  bool whole = false;
  PatchLocation read = at;
  if (!readExactly(file, end - room, before, room, whole, read)) return read;
  PatchLocation found;
  int placements = 0;
  for (int64_t padding = 1; whole && padding <= room && before[room - padding] == 0; ++padding) {
    PatchLocation candidate = walkFrom(file, at, end - padding);
    if (candidate.fault == ContainerFault::ReadFailed) return candidate;
    // A walk that reached a header found the patch (or one of a version too new to
    // read), when the header's body length, which no walk needs, agrees: that tells the
    // right placement from a trailer read partly out of the padding.
    if (!noTrailerHere(candidate.fault) && little_endian::load64(candidate.header + 8) == candidate.trailer - 8) {
      found = candidate;
      ++placements;
    }
  }
  return placements == 1 ? found : first;
}

bool readPreamble(FileStream& file, PatchLocation& at, PatchPreamble& preamble) {
  uint8_t bytes[kPreambleSize];
  if (at.streamEnd - at.streamBegin < kPreambleSize) return refuse(at, ContainerFault::PreambleTooShort);
  int64_t got = file.seek(at.streamBegin, SeekFrom::Start) ? file.read(bytes, kPreambleSize) : -1;
  if (got < 0) return refuse(at, ContainerFault::ReadFailed, file.error());
  if (got != kPreambleSize) return refuse(at, ContainerFault::PreambleTooShort);
  parsePreamble(bytes, preamble);
  preamble.digestKind = at.digestKind();
  preamble.labels = PatchLabels{};
  at.labelsLength = 0;
  const uint8_t known = at.versionCode() == kFastDigestVersionCode ? kLabelsFlag | kStoredFlag : kLabelsFlag;
  if ((at.flags() & ~known) != 0) return refuse(at, ContainerFault::UnknownFlags);
  preamble.stored = (at.flags() & kStoredFlag) != 0;
  if ((at.flags() & kLabelsFlag) == 0) return true;
  char labels[kMaxLabelsSize];
  const int64_t room = std::min<int64_t>(kMaxLabelsSize, at.streamEnd - at.streamBegin - kPreambleSize);
  got = file.read(labels, static_cast<size_t>(room));
  if (got < 0) return refuse(at, ContainerFault::ReadFailed, file.error());
  size_t taken = parseLabels(std::string_view(labels, static_cast<size_t>(got)), preamble.labels);
  if (taken == 0) return refuse(at, ContainerFault::BadLabels);
  at.labelsLength = static_cast<int64_t>(taken);
  return true;
}
