#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <climits>

namespace vorel {

Error randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return makeError("random source failed");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Error();
}

uint16_t randomId() {
  uint16_t id = 0;
  if (!randomBytes(&id, sizeof id)) return id;
  uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  t ^= t >> 29;
  t *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<uint16_t>(t ^ (t >> 32));
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace vorel
