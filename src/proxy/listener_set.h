// The agent's DNS listeners: UDP and TCP on each address, bound together (all or none) and then
// kept for the agent's life. What answers on them is the proxy routed to them; a re-pairing routes
// its new proxy there without closing a socket, so a query that arrives during the change-over is
// answered by the old proxy or the new one, never refused or lost.
//
// Thread-safe: the route is one pointer under a lock of its own, held only to copy it (every query
// reads it); the rest is set once. (std::atomic<std::shared_ptr> would do, but GCC 12's keeps its
// lock in the pointer's low bit, which ThreadSanitizer cannot see.)
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "net/dns_server.h"

namespace vorel {

class Proxy;

class ListenerSet : public std::enable_shared_from_this<ListenerSet> {
 public:
  static std::shared_ptr<ListenerSet> make(asio::any_io_executor executor, std::vector<std::string> addresses);

  // Binds every listener and starts serving; the first call only (later calls return its result).
  // A listener that cannot bind fails the whole set ("listen udp 127.0.0.1:53: <reason>"), which
  // its caller then closes.
  Error listen();
  bool listening() const { return listening_.load(); }
  // The proxy that answers from now on; queries already in a proxy's hands finish there.
  void route(std::shared_ptr<Proxy> proxy);
  bool routedTo(const std::shared_ptr<Proxy>& proxy) const { return routed() == proxy; }
  std::shared_ptr<Proxy> routed() const;
  // The port each listener is bound to, in the order of `addresses` (UDP, then TCP, for each).
  std::vector<uint16_t> ports();
  // Released when a listening socket fails; `failure()` then says how.
  OneShot& failed() { return failed_; }
  Error failure();
  // Closes every listener; completes once the addresses can be bound again.
  asio::awaitable<void> close();

  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  ListenerSet(asio::any_io_executor executor, std::vector<std::string> addresses);
  static asio::awaitable<std::vector<uint8_t>> answerThrough(std::weak_ptr<ListenerSet> weak,
                                                             const dns::Message& query);

  asio::any_io_executor executor_;
  const std::vector<std::string> addresses_;
  mutable std::mutex routeMu_;
  std::shared_ptr<Proxy> route_;
  std::mutex mu_;  // guards the fields below
  bool tried_ = false;
  Error listenResult_;
  Error failure_;
  std::vector<std::unique_ptr<net::DnsServer>> servers_;
  std::atomic<bool> listening_{false};
  OneShot failed_;
};

}  // namespace vorel
