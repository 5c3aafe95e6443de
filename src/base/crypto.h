// The operating system's random source and SHA-256, both through OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace vorel
