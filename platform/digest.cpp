#include "platform/digest.h"

#include <cstring>
#include <new>

// Header-only: the Windows program links no xxHash library (the header comes from
// Debian's libxxhash-dev for both builds).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace platform {
namespace {

static_assert(sizeof(XXH3_state_t) <= 640, "the digest's room for XXH3's state");
static_assert(alignof(XXH3_state_t) <= 64, "the digest's room for XXH3's state");

}  // namespace

Digest::Digest(DigestKind kind) {
  if (kind == DigestKind::Sha256) {
    sha_.emplace();
    return;
  }
  auto* state = new (xxh3_) XXH3_state_t;
  xxh3Ok_ = XXH3_128bits_reset(state) == XXH_OK;
}

Digest::~Digest() = default;

bool Digest::update(const void* data, size_t size) {
  if (sha_) return sha_->update(data, size);
  auto* state = std::launder(reinterpret_cast<XXH3_state_t*>(xxh3_));
  if (xxh3Ok_ && size > 0) xxh3Ok_ = XXH3_128bits_update(state, data, size) == XXH_OK;
  return xxh3Ok_;
}

bool Digest::finish(uint8_t (&digest)[kSize]) {
  if (sha_) return sha_->finish(digest);
  if (!xxh3Ok_) return false;
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(std::launder(reinterpret_cast<XXH3_state_t*>(xxh3_))));
  std::memset(digest, 0, kSize);
  std::memcpy(digest, canonical.digest, sizeof canonical.digest);
  return true;
}

}  // namespace platform
