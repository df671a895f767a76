#pragma once

// The compressed command stream, decoded as it is read. Memory stays bounded whatever
// the stream's length: the LZMA dictionary (at most kMaxDictionarySize), its
// probability tables (about 16 KB), one input buffer and a ring of the last bytes
// decoded. The stream is decoded into the ring a block ahead of the reader, since most
// reads are a command's few bytes and the decoder's cost per call dwarfs theirs. Going
// back to a command read just before (the journal's planner does so when a command
// opens the next batch) is served from the ring; going back further means decoding
// again from the start.
//
// LZMA carries no check of its own, so the bytes delivered since a rewind are hashed;
// after one full pass the caller compares that digest with the one the patch states,
// and holds the compressed data to its end mark, before anything is changed.

#include <cstdint>
#include <cstring>
#include <optional>

#include "engine/file_stream.h"
#include "engine/patch_format.h"
#include "platform/digest.h"

class LzmaSource {
 public:
  // The applier's memory budget holds a dictionary of this size; a patch asking for a
  // larger one is refused.
  static constexpr uint32_t kMaxDictionarySize = 8u << 20;
  static constexpr size_t kInputSize = 64 * 1024;
  // The ring's size is a power of two: every read of a command's field finds its place
  // in it.
  static constexpr size_t kRingSize = 1024 * 1024;
  // How far decoding runs ahead of the reader; the rest of the ring is history.
  static constexpr size_t kDecodeAhead = 64 * 1024;
  // The journal's batches span at most this, less twice the largest command (a Write or
  // Add of 65,536 bytes with its operands), so that running a batch after planning it
  // never decodes again from the start.
  static constexpr size_t kHistorySize = kRingSize - kDecodeAhead;

  enum class Status { Ok, Damaged, ReadFailed, OutOfMemory };

  // The compressed bytes occupy [begin, end) of `source` and decode to `decodedLength`
  // bytes, whose digest is of the kind given.
  LzmaSource(FileStream& source, int64_t begin, int64_t end, uint64_t decodedLength,
             platform::DigestKind digestKind = platform::DigestKind::Sha256);
  ~LzmaSource();
  LzmaSource(const LzmaSource&) = delete;
  LzmaSource& operator=(const LzmaSource&) = delete;

  // Checks the properties and obtains the decoder's memory.
  [[nodiscard]] Status open(const uint8_t (&properties)[kLzmaPropertiesSize]);
  // Starts decoding again at the first byte, and hashing the bytes decoded from there.
  [[nodiscard]] Status rewind();
  // Delivers exactly `size` bytes; Damaged when the stream cannot deliver them (it ends
  // early, is malformed, or would run past its stated length).
  [[nodiscard]] Status read(void* buffer, size_t size) {
    // Most reads are a command's few bytes, already decoded and not across the ring's end.
    size_t at = static_cast<size_t>(position_ % kRingSize);
    if (delivered_ - position_ >= size && kRingSize - at >= size) {
      std::memcpy(buffer, ring_ + at, size);
      position_ += size;
      return Status::Ok;
    }
    return readAcross(buffer, size);
  }
  [[nodiscard]] Status skip(uint64_t size);
  // Moves to `offset` of the decoded stream.
  [[nodiscard]] Status seek(uint64_t offset);
  uint64_t position() const { return position_; }

  // After the last byte has been read: true when the compressed data ends there with its
  // end mark and nothing follows it, so that every byte of it has been checked.
  [[nodiscard]] Status finishEnd();

  // Starts decoding again at the first byte and, from there on, writes every byte
  // decoded to `copy` as well, at its offset in the stream, so that once one pass has
  // decoded the stream whole, its bytes can be read there without decoding them again.
  // A failed write ends the copying; copied() tells how far the copy is whole.
  [[nodiscard]] Status copyTo(FileStream& copy);
  uint64_t copied() const { return copied_; }

  uint64_t delivered() const { return delivered_; }
  uint64_t decodedLength() const { return decodedLength_; }
  // The system's reason for the last failed read of the compressed bytes (ReadFailed).
  int error() const { return source_.error(); }
  // The digest of the bytes decoded since the last rewind (every byte up to
  // delivered(), once); false when it could not be computed. Hashing stops here until
  // the next rewind.
  [[nodiscard]] bool finishDigest(uint8_t (&digest)[kDigestSize]);

 private:
  struct Decoder;

  [[nodiscard]] Status readAcross(void* buffer, size_t size);
  // Loads the next input bytes once the decoder has used up those it had.
  [[nodiscard]] Status refill();
  // Decodes up to kDecodeAhead more bytes into the ring, at least one unless it fails.
  [[nodiscard]] Status decodeAhead();
  // Writes what the copy lacks of the `size` bytes just decoded at `at` of the ring.
  void extendCopy(size_t at, size_t size);

  FileStream& source_;
  int64_t begin_;
  int64_t end_;
  uint64_t decodedLength_;
  Decoder* decoder_ = nullptr;
  uint8_t* input_ = nullptr;
  size_t inputLength_ = 0;
  size_t inputPosition_ = 0;
  int64_t nextRead_ = 0;  // where the next input bytes come from in `source_`
  uint64_t delivered_ = 0;  // bytes decoded since the rewind
  uint64_t position_ = 0;   // where the next read starts; at most delivered_
  // What stopped decoding short of a block; told when the reader needs bytes past it.
  Status stopped_ = Status::Ok;
  uint8_t* ring_ = nullptr;  // decoded byte i at i % kRingSize
  platform::DigestKind digestKind_;
  std::optional<platform::Digest> digest_;
  FileStream* copy_ = nullptr;
  uint64_t copied_ = 0;  // the copy holds the stream's bytes [0, copied_)
};
