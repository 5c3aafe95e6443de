// Parsing addresses given as text: "192.0.2.53", "2001:db8::53", "192.0.2.53:53", "[2001:db8::53]:53".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/result.h"

namespace vorel::net {

Result<asio::ip::address> parseIp(std::string_view text);

struct HostPort {
  std::string host;  // brackets removed from IPv6 literals
  uint16_t port = 0;
};

// "host:port" or "[v6]:port"; the port is required, 0–65535 (0: any, for listening).
Result<HostPort> splitHostPort(std::string_view text);

// An IP literal with a port, as an endpoint.
Result<asio::ip::udp::endpoint> parseUdpEndpoint(std::string_view text);
Result<asio::ip::tcp::endpoint> parseTcpEndpoint(std::string_view text);

// The text form of an address and port: "192.0.2.53:53", "[2001:db8::53]:53".
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace vorel::net
