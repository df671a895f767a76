/*
 * Computes the digest with OpenSSL's EVP functions on a context kept in state_. ok_ holds the
 * outcome so far: after the first failure, later calls skip OpenSSL and return false.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace platform {

Sha256::Sha256() : state_(EVP_MD_CTX_new()), ok_(false) {
  auto* ctx = static_cast<EVP_MD_CTX*>(state_);
  ok_ = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts null, which a failed allocation leaves here.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

bool Sha256::update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) == 1;
  return ok_;
}

bool Sha256::finish(uint8_t (&digest)[kDigestSize]) {
  unsigned int written = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest, &written) == 1;
  return ok_ && written == kDigestSize;
}

}  // namespace platform
