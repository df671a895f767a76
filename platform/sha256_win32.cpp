/*
 * Computes the digest with Windows CNG, keeping the provider and hash handles together behind
 * state_. Set-up stops at the first step that fails, and ok_ then makes update and finish return
 * false without calling CNG.
 */
#include "platform/sha256.h"

#include <limits>
#include <new>

#include "platform/windows_api.h"

#include <bcrypt.h>

namespace platform {
namespace {

// Null marks a handle that was never opened, which lets the destructor release a partly finished
// set-up.
struct CngHash {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

// The system's own SHA-256 (CNG), so the Windows program needs no crypto library.
Sha256::Sha256() : state_(new (std::nothrow) CngHash), ok_(false) {
  auto* cng = static_cast<CngHash*>(state_);
  ok_ = cng != nullptr &&
        succeeded(BCryptOpenAlgorithmProvider(&cng->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        succeeded(BCryptCreateHash(cng->algorithm, &cng->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  auto* cng = static_cast<CngHash*>(state_);
  if (cng == nullptr) return;
  // The hash goes before the provider it was created from.
  if (cng->hash != nullptr) BCryptDestroyHash(cng->hash);
  if (cng->algorithm != nullptr) BCryptCloseAlgorithmProvider(cng->algorithm, 0);
  delete cng;
}

bool Sha256::update(const void* data, size_t size) {
  auto* cng = static_cast<CngHash*>(state_);
  const auto* bytes = static_cast<const UCHAR*>(data);
  // CNG takes at most 4 GiB - 1 bytes per call.
  while (ok_ && size > 0) {
    // With a 64-bit size_t, 5 GiB goes in as 4294967295 bytes and then 1073741825.
    constexpr size_t kMaxPiece = std::numeric_limits<ULONG>::max();
    ULONG piece = static_cast<ULONG>(size > kMaxPiece ? kMaxPiece : size);
    // CNG declares its input pointer non-const but only reads through it.
    ok_ = succeeded(BCryptHashData(cng->hash, const_cast<UCHAR*>(bytes), piece, 0));
    bytes += piece;
    size -= piece;
  }
  return ok_;
}

bool Sha256::finish(uint8_t (&digest)[kDigestSize]) {
  auto* cng = static_cast<CngHash*>(state_);
  if (ok_) ok_ = succeeded(BCryptFinishHash(cng->hash, digest, kDigestSize, 0));
  return ok_;
}

}  // namespace platform
