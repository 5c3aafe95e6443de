#include "net/address.h"

#include <charconv>

#include "base/text.h"

namespace vorel::net {

Result<asio::ip::address> parseIp(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return errorf("{} is not an IP address", quote(text));
  return addr;
}

Result<HostPort> splitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return errorf("address {}: expected [host]:port", quote(text));
    }
    hp.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return errorf("address {}: missing port", quote(text));
    if (text.find(':') != colon) return errorf("address {}: too many colons", quote(text));
    hp.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) {
    return errorf("address {}: invalid port", quote(text));
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

template <typename Endpoint>
static Result<Endpoint> parseEndpoint(std::string_view text) {
  auto hp = splitHostPort(text);
  if (!hp) return hp.error();
  auto ip = parseIp(hp->host);
  if (!ip) return ip.error();
  return Endpoint(*ip, hp->port);
}

Result<asio::ip::udp::endpoint> parseUdpEndpoint(std::string_view text) {
  return parseEndpoint<asio::ip::udp::endpoint>(text);
}

Result<asio::ip::tcp::endpoint> parseTcpEndpoint(std::string_view text) {
  return parseEndpoint<asio::ip::tcp::endpoint>(text);
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace vorel::net
