// What every fuzz target shares: a broken promise traps, so libFuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorel::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The promise of a reader whose values the agent also writes: it refuses a text with an error
// that says something, or the value it reads, written out, reads back as the same value and is
// written out the same again. The written text, for the caller to check its form; nothing when
// the text was refused.
template <typename T, typename Decode, typename Encode>
std::optional<std::string> checkRoundTrip(std::string_view text, Decode decode, Encode encode) {
  Result<T> value = decode(text);
  if (!value) {
    require(!value.error().text().empty());
    return std::nullopt;
  }
  std::string encoded = encode(*value);
  Result<T> again = decode(encoded);
  require(again.ok() && *again == *value);
  require(encode(*again) == encoded);
  return encoded;
}

}  // namespace vorel::fuzz
