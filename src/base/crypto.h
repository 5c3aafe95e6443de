// The operating system's random source and SHA-256: through OpenSSL on Linux, through BCrypt on
// Windows (crypto_openssl.cc, crypto_win.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorel {

// Fills `out` from the cryptographic random source; an error when it cannot (never weak bytes).
Error randomBytes(void* out, size_t n);

// A random 16-bit value (DNS message IDs); falls back to a mixed clock reading only if the
// random source fails, since an ID must always be produced.
uint16_t randomId();

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view data);

// SHA-256 over bytes that arrive in pieces (a download), without holding them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far, as 64 lowercase hexadecimal characters; once only.
  std::string hexDigest();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vorel
