#include "net/bootstrap.h"

#include <optional>
#include <thread>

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

asio::awaitable<Result<HostAddress>> lookupServerAddress(std::string host, std::vector<std::string> resolvers,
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
        if (auto a = m->ipv4(r)) co_return HostAddress{dns::formatIpv4(*a), std::chrono::seconds(r.ttl)};
      }
    }
  }
  co_return errorf("could not resolve {} via bootstrap resolvers {}", host, formatList(resolvers));
}

asio::awaitable<Result<std::string>> lookupServerIP(std::string host, std::vector<std::string> resolvers,
                                                    uint16_t port) {
  Result<HostAddress> found = co_await lookupServerAddress(std::move(host), std::move(resolvers), port);
  if (!found) co_return found.error();
  co_return std::move(found->ip);
}

namespace {

asio::awaitable<void> lookUpFor(std::string host, std::vector<std::string> resolvers, uint16_t port,
                                HostResolved done) {
  // `done` must be called whatever happens: the host's requests wait for it.
  std::optional<Result<HostAddress>> found;
  try {
    found.emplace(co_await lookupServerAddress(host, std::move(resolvers), port));
  } catch (const std::exception& e) {
    found.emplace(errorf("look up {}: {}", host, e.what()));
  }
  done(std::move(*found));
}

// The transport's lookups run here, on a thread that sleeps while none is wanted. Owned by the
// client's resolver function; destroying it abandons lookups still waiting (their callbacks are
// dropped, never called).
class LookupThread {
 public:
  LookupThread(std::vector<std::string> resolvers, uint16_t port)
      : resolvers_(std::move(resolvers)), port_(port), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LookupThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void lookup(const std::string& host, HostResolved done) {
    asio::co_spawn(io_, lookUpFor(host, resolvers_, port_, std::move(done)), asio::detached);
  }

 private:
  const std::vector<std::string> resolvers_;
  const uint16_t port_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HttpClient> bootstrapTransport(std::vector<std::string> resolvers, HttpSettings settings,
                                               uint16_t port) {
  auto lookups = std::make_shared<LookupThread>(std::move(resolvers), port);
  return std::make_unique<HttpClient>(settings, [lookups](const std::string& host, HostResolved done) {
    lookups->lookup(host, std::move(done));
  });
}

std::unique_ptr<HttpClient> bootstrapTransport(asio::any_io_executor executor, std::vector<std::string> resolvers,
                                               HttpSettings settings, uint16_t port) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(resolvers));
  return std::make_unique<HttpClient>(executor, settings, [executor, shared, port](const std::string& host,
                                                                                   HostResolved done) {
    asio::co_spawn(executor, lookUpFor(host, *shared, port, std::move(done)), asio::detached);
  });
}

}  // namespace vorel::net
