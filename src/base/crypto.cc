/*
 * Draws random IDs and hashes whole strings, using randomBytes and Sha256.
 */
#include "base/crypto.h"

#include <chrono>

namespace vorel {

uint16_t randomId() {
  uint16_t id = 0;
  // An Error is true on failure, so `!` means the bytes were filled.
  if (!randomBytes(&id, sizeof id)) return id;
  uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  t ^= t >> 29;
  t *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<uint16_t>(t ^ (t >> 32));
}

std::string sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hexDigest();
}

}  // namespace vorel
