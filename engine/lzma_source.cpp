#include "engine/lzma_source.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "LzmaDec.h"
#include "platform/file.h"

namespace {

void* allocateBlock(void*, size_t size) { return platform::fileOps().allocate(size); }
void releaseBlock(void*, void* block) {
  if (block != nullptr) platform::fileOps().release(block);
}
ISzAlloc allocator = {allocateBlock, releaseBlock};

}  // namespace

struct LzmaSource::Decoder {
  CLzmaDec state;
  bool allocated = false;
};

LzmaSource::LzmaSource(FileStream& source, int64_t begin, int64_t end, uint64_t decodedLength)
    : source_(source), begin_(begin), end_(end), decodedLength_(decodedLength) {}

LzmaSource::~LzmaSource() {
  if (decoder_ != nullptr) {
    if (decoder_->allocated) LzmaDec_Free(&decoder_->state, &allocator);
    delete decoder_;
  }
  releaseBlock(nullptr, input_);
  releaseBlock(nullptr, history_);
}

LzmaSource::Status LzmaSource::open(const uint8_t (&properties)[kLzmaPropertiesSize]) {
  CLzmaProps parsed;
  if (begin_ > end_ || LzmaProps_Decode(&parsed, properties, kLzmaPropertiesSize) != SZ_OK ||
      parsed.dicSize > kMaxDictionarySize) {
    return Status::Damaged;
  }
  decoder_ = new (std::nothrow) Decoder;
  input_ = static_cast<uint8_t*>(allocateBlock(nullptr, kInputSize));
  history_ = static_cast<uint8_t*>(allocateBlock(nullptr, kHistorySize));
  if (decoder_ == nullptr || input_ == nullptr || history_ == nullptr) return Status::OutOfMemory;
  LzmaDec_Construct(&decoder_->state);
  SRes result = LzmaDec_Allocate(&decoder_->state, properties, kLzmaPropertiesSize, &allocator);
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
  digest_.emplace();
  return Status::Ok;
}

LzmaSource::Status LzmaSource::seek(uint64_t offset) {
  if (offset > delivered_) {
    position_ = delivered_;
    return skip(offset - delivered_);
  }
  if (delivered_ - offset <= kHistorySize) {
    position_ = offset;
    return Status::Ok;
  }
  Status status = rewind();
  return status == Status::Ok ? skip(offset) : status;
}

LzmaSource::Status LzmaSource::read(void* buffer, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (size > 0 && position_ < delivered_) {
    size_t at = static_cast<size_t>(position_ % kHistorySize);
    size_t n = static_cast<size_t>(std::min<uint64_t>({size, delivered_ - position_, kHistorySize - at}));
    std::memcpy(out, history_ + at, n);
    out += n;
    size -= n;
    position_ += n;
  }
  if (size == 0) return Status::Ok;
  Status status = decode(out, size);
  if (status != Status::Ok) return status;
  for (size_t done = 0; done < size;) {
    size_t at = static_cast<size_t>((position_ + done) % kHistorySize);
    size_t n = std::min(size - done, kHistorySize - at);
    std::memcpy(history_ + at, out + done, n);
    done += n;
  }
  position_ += size;
  return Status::Ok;
}

LzmaSource::Status LzmaSource::refill() {
  // With its input used up the decoder may still hold output; only a call that makes no
  // progress tells that the stream has ended.
  if (inputPosition_ < inputLength_ || nextRead_ >= end_) return Status::Ok;
  size_t want = static_cast<size_t>(std::min<int64_t>(end_ - nextRead_, kInputSize));
  int64_t got = source_.seek(nextRead_, SeekFrom::Start) ? source_.read(input_, want) : -1;
  if (got < 0) return Status::ReadFailed;
  if (got == 0) return Status::Damaged;
  nextRead_ += got;
  inputLength_ = static_cast<size_t>(got);
  inputPosition_ = 0;
  return Status::Ok;
}

LzmaSource::Status LzmaSource::finishEnd() {
  if (delivered_ != decodedLength_) return Status::Damaged;
  for (;;) {
    Status filled = refill();
    if (filled != Status::Ok) return filled;
    SizeT produced = 0;
    SizeT consumed = inputLength_ - inputPosition_;
    ELzmaStatus status;
    uint8_t none;
    SRes result = LzmaDec_DecodeToBuf(&decoder_->state, &none, &produced, input_ + inputPosition_, &consumed,
                                      LZMA_FINISH_END, &status);
    inputPosition_ += consumed;
    if (result != SZ_OK || produced != 0) return Status::Damaged;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      return inputPosition_ == inputLength_ && nextRead_ == end_ ? Status::Ok : Status::Damaged;
    }
    if (status != LZMA_STATUS_NEEDS_MORE_INPUT || consumed == 0) return Status::Damaged;
  }
}

LzmaSource::Status LzmaSource::decode(uint8_t* out, size_t size) {
  while (size > 0) {
    if (delivered_ >= decodedLength_) return Status::Damaged;
    Status filled = refill();
    if (filled != Status::Ok) return filled;
    SizeT produced = static_cast<SizeT>(std::min<uint64_t>(size, decodedLength_ - delivered_));
    SizeT consumed = inputLength_ - inputPosition_;
    ELzmaStatus status;
    SRes result = LzmaDec_DecodeToBuf(&decoder_->state, out, &produced, input_ + inputPosition_, &consumed,
                                      LZMA_FINISH_ANY, &status);
    inputPosition_ += consumed;
    if (result != SZ_OK || (produced == 0 && consumed == 0)) return Status::Damaged;
    if (produced > 0 && digest_.has_value() && !digest_->update(out, produced)) return Status::ReadFailed;
    out += produced;
    size -= produced;
    delivered_ += produced;
  }
  return Status::Ok;
}

LzmaSource::Status LzmaSource::skip(uint64_t size) {
  uint8_t scratch[4096];
  while (size > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size, sizeof scratch));
    Status status = read(scratch, piece);
    if (status != Status::Ok) return status;
    size -= piece;
  }
  return Status::Ok;
}

bool LzmaSource::finishDigest(uint8_t (&digest)[kDigestSize]) {
  bool ok = digest_.has_value() && digest_->finish(digest);
  digest_.reset();
  return ok;
}
