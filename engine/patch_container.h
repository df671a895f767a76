#pragma once

// The patch as the program carries it: appended to its own executable and found from the
// end of the file, so that the executable in front of it needs no change and no field
// that points at the patch. A patch whose part between header and trailer is S bytes:
//
//   from the header  size  field
//   0                4     magic 33 50 53 00 ("3PS\0", kPatchMagic)
//   4                1     version major
//   5                1     version minor
//   6                1     version patch; the code is major << 16 | minor << 8 | patch
//   7                1     up to 1.0.0: reserved, written as 0, never read
//                          2.0.0: flags, written as 0 but for kLabelsFlag
//                          (patch_labels.h)
//                          2.1.0: as 2.0.0, and kStoredFlag (patch_preamble.h)
//   8                8     body length, 16 + S: written, never read (the stream ends
//                          where the trailer begins)
//   16               S     up to 1.0.0: the command stream (patch_format.h)
//                          2.0.0: the preamble (kPreambleSize bytes, patch_preamble.h),
//                          the labels when flagged, then the command stream
//                          compressed with LZMA (2.1.0 with kStoredFlag: as it is)
//   16 + S           8     trailer: 16 + S + 8, the distance from the end of the file
//                          back to the header's first byte
//
// Integers are little-endian. Versions up to 1.0.0 are the plain format and 2.0.0 the
// compressed one; any other is refused by its code alone, which is how an applier
// refuses a format newer than itself.
//
// Looking for the patch is one walk back from the end, and each step can find what
// stops it; the first such fault is the answer, in this order:
//   the file is shorter than a trailer      NoTrailer
//   the trailer is 0                        TrailerZero
//   the trailer leads back past the start   TrailerPastStart
//   no magic where it leads                 WrongMagic
//   an unknown version                      VersionTooNew
//   the header runs into the trailer        HeaderTooShort
// A read that fails stops the walk with ReadFailed. A header that the file ends inside
// (one the trailer overlaps is read as far as the file goes) counts the bytes it lacks
// as 0: it is judged by the bytes of this file and nothing else.
//
// A signed Windows program carries its Authenticode signature after the patch: the
// maker appends the patch before the program is signed, and the signing tool puts its
// certificate table at the end of the file, 8-byte aligned, with the table's file offset
// and size in entry 4 of the PE optional header's data directory. So in a PE file
// whose entry names a table, the walk starts where the table begins, never inside it;
// the table must end exactly at the end of the file and lie past the PE headers, or the
// file is refused (ForgedSignature) before anything is read as a patch. When the walk
// from there (or from the end of any other file) finds no trailer, the 1 to 7 zero
// bytes just before may be the padding a signing tool put after a patch that did not
// end on a multiple of 8 (or that a removed signature left behind): each such
// placement is walked too, and the one whose header's body length agrees with its
// trailer is the patch, when there is exactly one (its walk then ends as any other:
// found, or a version too new). Otherwise the first walk's fault is the answer. The
// maker pads a program it makes so, to a multiple of 8 bytes, so that the signature
// follows the patch directly.
//
// HeaderTooShort still tells where header and stream are (the stream then begins after
// it ends): the applier treats that patch as one whose stream is cut short, which it
// finds where it reads the first command, as it does any other; the maker's inspect
// refuses it at once.

#include <cstdint>

#include "engine/file_stream.h"
#include "engine/patch_format.h"
#include "engine/patch_preamble.h"
#include "platform/digest.h"

enum class ContainerFault : uint8_t {
  None,
  ReadFailed,
  NoTrailer,
  TrailerZero,
  TrailerPastStart,
  WrongMagic,
  VersionTooNew,
  HeaderTooShort,
  // Version 2.0.0 only: fewer bytes than a preamble between the header and the trailer,
  // or a read of it that came back short.
  PreambleTooShort,
  // Version 2.0.0 only: a flag this program does not know, or labels that are not
  // well formed.
  UnknownFlags,
  BadLabels,
  // A PE file's certificate-table entry that no signing tool writes: it does not end at
  // the end of the file, overflows, or lies inside the headers.
  ForgedSignature,
};

struct PatchLocation {
  ContainerFault fault = ContainerFault::None;
  int error = 0;  // ReadFailed: the system's reason
  int64_t fileLength = 0;
  uint64_t trailer = 0;
  int64_t headerAt = 0;
  int64_t streamBegin = 0;  // the byte after the header
  int64_t streamEnd = 0;    // the trailer's first byte
  // Where the trailer ends: the end of the file, or what follows the patch in a signed
  // program (zero padding, the certificate table).
  int64_t patchEnd = 0;
  int64_t certificateTable = -1;  // where a signature's certificate table begins, if any
  uint8_t header[kHeaderSize] = {};
  int64_t labelsLength = 0;  // 2.0.0: the bytes of the labels after the preamble

  uint8_t versionMajor() const { return header[4]; }
  uint8_t versionMinor() const { return header[5]; }
  uint8_t versionPatch() const { return header[6]; }
  uint8_t flags() const { return header[7]; }
  uint32_t versionCode() const { return versionCodeOf(versionMajor(), versionMinor(), versionPatch()); }
  bool compressed() const {
    return versionCode() == kCompressedVersionCode || versionCode() == kFastDigestVersionCode;
  }
  // What the preamble's digests are (a plain patch's Checks are always SHA-256).
  platform::DigestKind digestKind() const {
    return versionCode() == kFastDigestVersionCode ? platform::DigestKind::Xxh3 : platform::DigestKind::Sha256;
  }
  // Where the commands begin: in 2.0.0, after the preamble.
  int64_t commandsBegin() const { return compressed() ? streamBegin + kPreambleSize + labelsLength : streamBegin; }
};

// Looks for the patch at the end of the file open in `file`.
PatchLocation locatePatch(FileStream& file);

// Version 2.0.0: reads the preamble after the header of the patch found at `at`, and the
// labels after it when the header's flags say so. False when it cannot, with the fault
// (ReadFailed, PreambleTooShort, UnknownFlags or BadLabels) recorded in `at`.
[[nodiscard]] bool readPreamble(FileStream& file, PatchLocation& at, PatchPreamble& preamble);
