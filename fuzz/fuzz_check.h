// What every fuzz target shares: a broken promise traps, so libFuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorel::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace vorel::fuzz
