// Domain names on the wire: validation with compression, decompression, and the text form.
//
// The text form is the usual presentation format: labels joined by ".", a trailing "." for the
// root, and inside labels "\." "\\" and the other special characters escaped with a backslash,
// bytes outside printable ASCII as "\DDD" (three decimal digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dns/wire.h"

namespace vorel::dns {

// Follows at most this many compression pointers in one name; a longer chain is a loop.
inline constexpr int kMaxPointerHops = 127;

// Why a name is invalid; nullptr when it is valid. No allocation on either path.
struct NameScan {
  const char* error = nullptr;
  size_t end = 0;          // offset just past the name where it stands (after its first pointer)
  size_t wireLength = 0;   // length of the decompressed name, root label included
};

// Validates the name that starts at `pos`: label types, bounds, pointer targets, pointer loops and
// the 255-octet limit.
NameScan scanName(std::span<const uint8_t> wire, size_t pos);

// These take a name that scanName accepted.
void appendNameWire(std::span<const uint8_t> wire, size_t pos, std::vector<uint8_t>& out);
void appendNameText(std::span<const uint8_t> wire, size_t pos, std::string& out, bool lowerCase);
bool sameNameIgnoringCase(std::span<const uint8_t> a, size_t posA, std::span<const uint8_t> b,
                          size_t posB);

// Appends the wire form of a name in text form; a name without a trailing "." is taken as fully
// qualified. Errors for empty labels, labels over 63 octets, names over 255 and bad escapes.
Error appendNameFromText(std::string_view text, std::vector<uint8_t>& out);

}  // namespace vorel::dns
