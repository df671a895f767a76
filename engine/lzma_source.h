#pragma once

// The compressed command stream, decoded as it is read. Memory stays bounded whatever
// the stream's length: the LZMA dictionary (at most kMaxDictionarySize), its
// probability tables (about 16 KB) and one input buffer. Reading the stream again means
// decoding it again from its start (rewind).
//
// LZMA carries no check of its own, so the bytes delivered since a rewind are hashed;
// after one full pass the caller compares that digest with the one the patch states,
// and holds the compressed data to its end mark, before anything is changed.

#include <cstdint>
#include <optional>

#include "engine/file_stream.h"
#include "engine/patch_format.h"
#include "platform/sha256.h"

class LzmaSource {
 public:
  // The applier's memory budget holds a dictionary of this size; a patch asking for a
  // larger one is refused.
  static constexpr uint32_t kMaxDictionarySize = 8u << 20;
  static constexpr size_t kInputSize = 64 * 1024;

  enum class Status { Ok, Damaged, ReadFailed, OutOfMemory };

  // The compressed bytes occupy [begin, end) of `source` and decode to `decodedLength`
  // bytes.
  LzmaSource(FileStream& source, int64_t begin, int64_t end, uint64_t decodedLength);
  ~LzmaSource();
  LzmaSource(const LzmaSource&) = delete;
  LzmaSource& operator=(const LzmaSource&) = delete;

  // Checks the properties and obtains the decoder's memory.
  Status open(const uint8_t (&properties)[kLzmaPropertiesSize]);
  // Starts decoding again at the first byte, and hashing the bytes delivered from there.
  Status rewind();
  // Delivers exactly `size` bytes; Damaged when the stream cannot deliver them (it ends
  // early, is malformed, or would run past its stated length).
  Status read(void* buffer, size_t size);
  Status skip(uint64_t size);

  // After the last byte has been read: true when the compressed data ends there with its
  // end mark and nothing follows it, so that every byte of it has been checked.
  Status finishEnd();

  uint64_t delivered() const { return delivered_; }
  uint64_t decodedLength() const { return decodedLength_; }
  // The SHA-256 of the bytes delivered since the last rewind; false when it could not be
  // computed.
  bool finishDigest(uint8_t (&digest)[kDigestSize]);

 private:
  struct Decoder;

  // Loads the next input bytes once the decoder has used up those it had.
  Status refill();

  FileStream& source_;
  int64_t begin_;
  int64_t end_;
  uint64_t decodedLength_;
  Decoder* decoder_ = nullptr;
  uint8_t* input_ = nullptr;
  size_t inputLength_ = 0;
  size_t inputPosition_ = 0;
  int64_t nextRead_ = 0;  // where the next input bytes come from in `source_`
  uint64_t delivered_ = 0;
  std::optional<platform::Sha256> digest_;
};
