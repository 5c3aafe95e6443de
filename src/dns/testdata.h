// Canned messages for the codec's tests, written out byte by byte so each test shows its wire.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorel::dns::testdata {

// "0a0b 01" → {0x0a, 0x0b, 0x01}; spaces are ignored.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return out;
}

// Query ID 0x1234, RD and CD, "Example.COM." type A class IN, with an OPT record (UDP 1232, DO).
inline const std::vector<uint8_t> kQuery = fromHex(
    "1234 0110 0001 0000 0000 0001"
    "07 4578616d706c65 03 434f4d 00 0001 0001"
    "00 0029 04d0 00008000 0000");

// Answer ID 0xbeef, QR RD RA: "www.example.com." A → CNAME "example.com." (compressed) TTL 3600,
// "example.com." A 93.184.216.34 TTL 30.
inline const std::vector<uint8_t> kCnameAnswer = fromHex(
    "beef 8180 0001 0002 0000 0000"
    "03 777777 07 6578616d706c65 03 636f6d 00 0001 0001"
    "c00c 0005 0001 00000e10 0002 c010"
    "c010 0001 0001 0000001e 0004 5db8d822");

}  // namespace vorel::dns::testdata
