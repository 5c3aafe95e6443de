#include "net/bootstrap.h"

#include "base/text.h"
#include "dns/build.h"
#include "dns/message.h"
#include "net/address.h"
#include "net/dns_client.h"

namespace vorel::net {

std::string resolverAddress(const std::string& resolver, uint16_t port) {
  if (resolver.find(':') != std::string::npos) return "[" + resolver + "]:" + std::to_string(port);
  return resolver + ":" + std::to_string(port);
}

asio::awaitable<Result<std::string>> lookupServerIP(std::string host, std::vector<std::string> resolvers,
                                                    uint16_t port) {
  std::string fqdn = host;
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  Result<std::vector<uint8_t>> query = dns::buildQuery(fqdn, dns::type::kA);
  if (query) {
    for (const std::string& resolver : resolvers) {
      auto endpoint = parseUdpEndpoint(resolverAddress(resolver, port));
      if (!endpoint) continue;
      std::vector<uint8_t> bytes = *query;
      Result<std::vector<uint8_t>> answer = co_await udpExchange(*endpoint, std::move(bytes), kBootstrapUdpLimit);
      if (!answer) continue;
      auto m = dns::Message::parse(*answer);
      if (!m) continue;
      for (const dns::Record& r : m->answers()) {
        if (auto a = m->ipv4(r)) co_return dns::formatIpv4(*a);
      }
    }
  }
  co_return errorf("could not resolve {} via bootstrap resolvers {}", host, formatList(resolvers));
}

Result<std::string> lookupServerIPBlocking(const std::string& host, const std::vector<std::string>& resolvers,
                                           uint16_t port) {
  asio::io_context io;
  std::optional<Result<std::string>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await lookupServerIP(host, resolvers, port)); },
                 asio::detached);
  io.run();
  if (!out) return errorf("could not resolve {} via bootstrap resolvers {}", host, formatList(resolvers));
  return std::move(*out);
}

std::unique_ptr<HttpClient> bootstrapTransport(std::vector<std::string> resolvers, HttpSettings settings,
                                               uint16_t port) {
  return std::make_unique<HttpClient>(settings, [resolvers = std::move(resolvers), port](const std::string& host) {
    return lookupServerIPBlocking(host, resolvers, port);
  });
}

}  // namespace vorel::net
