#include <windows.h>
// bcrypt.h after windows.h, which it needs for its types.
#include <bcrypt.h>

#include <climits>

#include "base/crypto.h"

namespace vorel {

Error randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return makeError("random source failed");
    }
    p += chunk;
    n -= chunk;
  }
  return Error();
}

// A hash object of the system's SHA-256 provider. A failure to make one leaves `hash` null, and
// the digest then comes out empty, which matches no published checksum.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

namespace {
// The SHA-256 provider, opened once for the life of the process (opening one is slow).
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) alg = nullptr;
    return alg;
  }();
  return provider;
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCRYPT_ALG_HANDLE alg = sha256Provider()) BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!state_->hash) return;
  while (!data.empty()) {
    const ULONG chunk = data.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(data.size());
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
    data.remove_prefix(chunk);
  }
}

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  if (!state_->hash || !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace vorel
