// IP address text, parsed and printed the same way on every system (the C libraries' inet_pton
// and inet_ntop differ in the forms they accept and print between Linux and Windows).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vorel {

struct IpAddress {
  bool v4 = false;                   // when true, only the first 4 bytes are used
  std::array<unsigned char, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool isV4Mapped() const;
  bool isLoopback() const;  // 127.0.0.0/8 or ::1 (or ::ffff:127.x.y.z)
};

// Dotted-quad IPv4 (exactly four decimal parts, no leading zeros) or IPv6 text (with "::" and an
// optional trailing dotted quad); no scope or port.
std::optional<IpAddress> parseIp(std::string_view text);

// "a.b.c.d" for IPv4; RFC 5952 text for IPv6 (lower case, longest zero run of two or more groups
// shortened to "::", the first such run on a tie).
std::string formatIp(const IpAddress& address);
IpAddress ipv4FromBytes(const unsigned char* b);
IpAddress ipv6FromBytes(const unsigned char* b);

}  // namespace vorel
