#include "proxy/listener_set.h"

#include "proxy/proxy.h"

namespace vorel {

// The set is held weakly by its listeners' handlers (it owns them), and the proxy answering is
// held for the length of its answer, so a re-pairing that replaces it cannot free it mid-query.
asio::awaitable<std::vector<uint8_t>> ListenerSet::answerThrough(std::weak_ptr<ListenerSet> weak,
                                                                 const dns::Message& query) {
  std::shared_ptr<ListenerSet> set = weak.lock();
  std::shared_ptr<Proxy> proxy = set ? set->routed() : nullptr;
  set.reset();
  if (!proxy) co_return std::vector<uint8_t>{};
  co_return co_await proxy->handle(query);
}

ListenerSet::ListenerSet(asio::any_io_executor executor, std::vector<std::string> addresses)
    : executor_(std::move(executor)), addresses_(std::move(addresses)) {}

std::shared_ptr<ListenerSet> ListenerSet::make(asio::any_io_executor executor, std::vector<std::string> addresses) {
  return std::shared_ptr<ListenerSet>(new ListenerSet(std::move(executor), std::move(addresses)));
}

Error ListenerSet::listen() {
  std::vector<net::DnsServer*> started;
  {
    std::lock_guard lock(mu_);
    if (tried_) return listenResult_;
    tried_ = true;
    std::weak_ptr<ListenerSet> weak = weak_from_this();
    for (const std::string& addr : addresses_) {
      for (auto transport : {net::DnsServer::Transport::kUdp, net::DnsServer::Transport::kTcp}) {
        servers_.push_back(std::make_unique<net::DnsServer>(
            executor_, addr, transport, [weak](const dns::Message& q) { return answerThrough(weak, q); },
            net::DnsServerSettings{}, [weak](const dns::Message& q, std::vector<uint8_t>& out) {
              std::shared_ptr<ListenerSet> set = weak.lock();
              std::shared_ptr<Proxy> proxy = set ? set->routed() : nullptr;
              return proxy && proxy->answerNow(q, out);
            }));
      }
    }
    // Every listener binds before any serves: one that cannot bind fails the whole set, with no
    // fallback to fewer listeners.
    for (auto& server : servers_) {
      if (Error err = server->listen()) {
        listenResult_ = err;
        return err;
      }
      started.push_back(server.get());
    }
  }
  auto self = shared_from_this();
  for (net::DnsServer* server : started) {
    asio::co_spawn(executor_, [self, server]() -> asio::awaitable<void> {
      Error err = co_await server->serve();
      if (!err) co_return;
      {
        std::lock_guard lock(self->mu_);
        if (!self->failure_) self->failure_ = err;
      }
      self->failed_.release();
    }, asio::detached);
  }
  listening_.store(true);
  return Error();
}

void ListenerSet::route(std::shared_ptr<Proxy> proxy) {
  std::lock_guard lock(routeMu_);
  route_.swap(proxy);
  // The proxy replaced is let go outside the lock: its last reference may be this one.
}

std::shared_ptr<Proxy> ListenerSet::routed() const {
  std::lock_guard lock(routeMu_);
  return route_;
}

std::vector<uint16_t> ListenerSet::ports() {
  std::lock_guard lock(mu_);
  std::vector<uint16_t> out;
  for (auto& s : servers_) out.push_back(s->port());
  return out;
}

Error ListenerSet::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

asio::awaitable<void> ListenerSet::close() {
  std::vector<net::DnsServer*> servers;
  {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) servers.push_back(s.get());
  }
  for (net::DnsServer* s : servers) s->shutdown();
  for (net::DnsServer* s : servers) co_await s->closed();
  listening_.store(false);
  route(nullptr);
}

}  // namespace vorel
