#pragma once

// Tells which of two known states (the original and the patched file, as a compressed
// patch states them or a journal recorded them) a target file is in. The
// lengths are compared first; the file is read, once, only when its length is one of
// them, and one digest serves both comparisons.

#include "engine/file_stream.h"
#include "engine/patch_preamble.h"
#include "engine/target_operations.h"
#include "engine/work_meter.h"
#include "platform/digest.h"

enum class TargetState { Original, Patched, Neither };

// The length and digest (of the kind given) of the whole file open in `target`; the
// bytes read count on `meter`, when given.
[[nodiscard]] IoStatus readFileState(FileStream& target, platform::DigestKind kind, FileState& state,
                                     WorkMeter* meter = nullptr);
bool sameState(const FileState& a, const FileState& b);
// The digest of the `length` bytes of `file` from `begin` on; `whole` is false when the
// file turned out to end before them. The bytes read count on `meter`, when given.
[[nodiscard]] IoStatus digestOf(FileStream& file, platform::DigestKind kind, int64_t begin, int64_t length,
                                uint8_t (&digest)[kDigestSize], bool& whole, WorkMeter* meter = nullptr);

// Which of the two states the file open in `target` is in (`patched` may be null: a
// plain patch states none); IoStatus other than Ok when it could not be read (the state
// is then meaningless). A file that is both (a patch that changes nothing) counts as
// patched.
[[nodiscard]] IoStatus examineTarget(FileStream& target, platform::DigestKind kind, const FileState& original,
                                     const FileState* patched, TargetState& state, WorkMeter* meter = nullptr);
