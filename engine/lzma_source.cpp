#include "engine/lzma_source.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "LzmaDec.h"
#include "platform/file.h"

namespace {

// The decoder's allocator and the table whose memory it hands out: the decoder gives
// each call its allocator back, and the table is found beside it.
struct BlockAllocator {
  ISzAlloc calls;
  const platform::FileOps* files;
};
static_assert(offsetof(BlockAllocator, calls) == 0, "the decoder's pointer is the allocator's");

void* allocateBlock(void* self, size_t size) { return static_cast<BlockAllocator*>(self)->files->allocate(size); }
void releaseBlock(void* self, void* block) {
  if (block != nullptr) static_cast<BlockAllocator*>(self)->files->release(block);
}

}  // namespace

struct LzmaSource::Decoder {
  CLzmaDec state;
  bool allocated = false;
  BlockAllocator allocator;
};

LzmaSource::LzmaSource(FileStream& source, int64_t begin, int64_t end, uint64_t decodedLength,
                       platform::DigestKind digestKind)
    : source_(source), begin_(begin), end_(end), decodedLength_(decodedLength), digestKind_(digestKind) {}

LzmaSource::~LzmaSource() {
  if (decoder_ != nullptr) {
    if (decoder_->allocated) LzmaDec_Free(&decoder_->state, &decoder_->allocator.calls);
    delete decoder_;
  }
  const platform::FileOps& files = source_.files();
  if (input_ != nullptr) files.release(input_);
  if (ring_ != nullptr) files.release(ring_);
}

LzmaSource::Status LzmaSource::open(const uint8_t (&properties)[kLzmaPropertiesSize]) {
  CLzmaProps parsed;
  if (begin_ > end_ || LzmaProps_Decode(&parsed, properties, kLzmaPropertiesSize) != SZ_OK ||
      parsed.dicSize > kMaxDictionarySize) {
    return Status::Damaged;
  }
  const platform::FileOps& files = source_.files();
  decoder_ = new (std::nothrow) Decoder;
  input_ = static_cast<uint8_t*>(files.allocate(kInputSize));
  ring_ = static_cast<uint8_t*>(files.allocate(kRingSize));
  if (decoder_ == nullptr || input_ == nullptr || ring_ == nullptr) return Status::OutOfMemory;
  decoder_->allocator = {{allocateBlock, releaseBlock}, &files};
  LzmaDec_Construct(&decoder_->state);
  SRes result = LzmaDec_Allocate(&decoder_->state, properties, kLzmaPropertiesSize, &decoder_->allocator.calls);
  if (result == SZ_ERROR_MEM) return Status::OutOfMemory;
  if (result != SZ_OK) return Status::Damaged;
  decoder_->allocated = true;
  return rewind();
}

LzmaSource::Status LzmaSource::rewind() {
  if (decoder_ == nullptr || !decoder_->allocated) return Status::Damaged;
  LzmaDec_Init(&decoder_->state);
  inputLength_ = 0;
  inputPosition_ = 0;
  nextRead_ = begin_;
  delivered_ = 0;
  position_ = 0;
  stopped_ = Status::Ok;
  digest_.emplace(digestKind_);
  return Status::Ok;
}

// The copy outlives later rewinds: rewind() leaves copy_ and copied_ alone, so a second pass adds
// only what the first did not reach.
LzmaSource::Status LzmaSource::copyTo(FileStream& copy) {
  copy_ = &copy;
  copied_ = 0;
  return rewind();
}

void LzmaSource::extendCopy(size_t at, size_t size) {
  // decodeAhead() has already advanced delivered_, so this is the stream offset of the block's
  // first byte.
  uint64_t start = delivered_ - size;
  // Bytes decoded again after a rewind are in the copy already.
  if (copy_ == nullptr || copied_ < start || copied_ >= delivered_) return;
  // With 100 bytes copied and a block covering offsets 64 to 163, 36 bytes are skipped and 64
  // written.
  size_t skip = static_cast<size_t>(copied_ - start);
  if (copy_->seek(static_cast<int64_t>(copied_), SeekFrom::Start) && copy_->write(ring_ + at + skip, size - skip)) {
    copied_ = delivered_;
  } else {
    // copied_ keeps its value, so bytes of a partly done write are not counted.
    copy_ = nullptr;
  }
}

LzmaSource::Status LzmaSource::seek(uint64_t offset) {
  if (offset > delivered_) {
    position_ = delivered_;
    return skip(offset - delivered_);
  }
  // The ring still holds the last kRingSize bytes: with 3 MiB decoded, offset 2 MiB is served from
  // it, while one byte earlier means a rewind.
  if (delivered_ - offset <= kRingSize) {
    position_ = offset;
    return Status::Ok;
  }
  Status status = rewind();
  return status == Status::Ok ? skip(offset) : status;
}

LzmaSource::Status LzmaSource::readAcross(void* buffer, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    if (position_ == delivered_) {
      Status status = decodeAhead();
      if (status != Status::Ok) return status;
    }
    size_t at = static_cast<size_t>(position_ % kRingSize);
    // A piece ends at the ring's end too: 6 bytes before it, a read of 10 already decoded bytes
    // copies 6, then 4 from the ring's start.
    size_t n = static_cast<size_t>(std::min<uint64_t>({size, delivered_ - position_, kRingSize - at}));
    std::memcpy(out, ring_ + at, n);
    out += n;
    size -= n;
    position_ += n;
  }
  return Status::Ok;
}

LzmaSource::Status LzmaSource::refill() {
  // With its input used up the decoder may still hold output; only a call that makes no
  // progress tells that the stream has ended.
  if (inputPosition_ < inputLength_ || nextRead_ >= end_) return Status::Ok;
  size_t want = static_cast<size_t>(std::min<int64_t>(end_ - nextRead_, kInputSize));
  int64_t got = source_.seek(nextRead_, SeekFrom::Start) ? source_.read(input_, want) : -1;
  if (got < 0) return Status::ReadFailed;
  // The file ended before end_, so the stated range is not all there.
  if (got == 0) return Status::Damaged;
  nextRead_ += got;
  inputLength_ = static_cast<size_t>(got);
  inputPosition_ = 0;
  return Status::Ok;
}

LzmaSource::Status LzmaSource::finishEnd() {
  if (position_ != decodedLength_ || delivered_ != decodedLength_) return Status::Damaged;
  for (;;) {
    Status filled = refill();
    if (filled != Status::Ok) return filled;
    SizeT produced = 0;
    SizeT consumed = inputLength_ - inputPosition_;
    ELzmaStatus status;
    uint8_t none;
    // With no room for output the decoder can only take in the end mark; a stream with more data
    // fails here.
    SRes result = LzmaDec_DecodeToBuf(&decoder_->state, &none, &produced, input_ + inputPosition_, &consumed,
                                      LZMA_FINISH_END, &status);
    inputPosition_ += consumed;
    if (result != SZ_OK || produced != 0) return Status::Damaged;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      // Bytes after the mark may be left in the input buffer or still unread in the file; both are
      // refused.
      return inputPosition_ == inputLength_ && nextRead_ == end_ ? Status::Ok : Status::Damaged;
    }
    // Once the range is used up refill() returns Ok without adding input, so without the consumed
    // check this loop would not end.
    if (status != LZMA_STATUS_NEEDS_MORE_INPUT || consumed == 0) return Status::Damaged;
  }
}

LzmaSource::Status LzmaSource::decodeAhead() {
  if (stopped_ != Status::Ok) return stopped_;
  if (delivered_ >= decodedLength_) return Status::Damaged;
  // One block, never across the ring's end, so that it decodes straight into place.
  size_t at = static_cast<size_t>(delivered_ % kRingSize);
  size_t want = static_cast<size_t>(std::min<uint64_t>({kDecodeAhead, kRingSize - at, decodedLength_ - delivered_}));
  size_t done = 0;
  Status status = Status::Ok;
  while (done < want && status == Status::Ok) {
    status = refill();
    if (status != Status::Ok) break;
    SizeT produced = want - done;
    SizeT consumed = inputLength_ - inputPosition_;
    ELzmaStatus state;
    SRes result = LzmaDec_DecodeToBuf(&decoder_->state, ring_ + at + done, &produced, input_ + inputPosition_,
                                      &consumed, LZMA_FINISH_ANY, &state);
    inputPosition_ += consumed;
    done += produced;
    // No progress means the input ran out or the stream ended short of its stated length; going on
    // would loop forever.
    if (result != SZ_OK || (produced == 0 && consumed == 0)) status = Status::Damaged;
  }
  delivered_ += done;
  if (done > 0) extendCopy(at, done);
  if (done > 0 && digest_.has_value() && !digest_->update(ring_ + at, done)) {
    stopped_ = Status::ReadFailed;
    return stopped_;
  }
  // Bytes decoded before a fault are good to read; the fault is told when the reader
  // gets to it, as it would be had it read byte by byte.
  stopped_ = status;
  return done > 0 ? Status::Ok : status;
}

// Skipped bytes are decoded like read ones, so they reach the digest and the copy as well.
LzmaSource::Status LzmaSource::skip(uint64_t size) {
  while (size > 0) {
    if (position_ == delivered_) {
      Status status = decodeAhead();
      if (status != Status::Ok) return status;
    }
    uint64_t n = std::min(size, delivered_ - position_);
    position_ += n;
    size -= n;
  }
  return Status::Ok;
}

bool LzmaSource::finishDigest(uint8_t (&digest)[kDigestSize]) {
  bool ok = digest_.has_value() && digest_->finish(digest);
  // Decoding may go on unhashed after this; another call fails until rewind() starts a new digest.
  digest_.reset();
  return ok;
}
