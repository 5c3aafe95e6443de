// The local status service on 127.0.0.1:8453: the only way into a running agent, for the tray, the
// command line and a browser on this computer. It has no login. What protects it is that it serves
// only requests whose Host names its own loopback address (a web page that rebinds its own name to
// 127.0.0.1 still sends that name), that nothing may frame its answers, and that every request
// that changes state must carry the "X-Vorel-Local" header, which a page of another origin cannot
// add without the browser asking first.
//
// One coroutine per connection, each on a strand of its own, so requests are served in parallel
// and a pairing that waits on the service holds up nobody else. The service keeps no state: every
// answer is built from the agent at the moment of the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/asio.h"
#include "base/oneshot.h"
#include "status/local_agent.h"

namespace vorel {

struct StatusServerSettings {
  // For a request's header, counted from the end of the previous answer on that connection (or
  // from the connect): an idle keep-alive connection is closed when it passes.
  std::chrono::milliseconds headerWait{5000};
  // For reading a request's body and for writing an answer.
  std::chrono::milliseconds transferWait{30000};
  // Connections open at once. Past it, the one idle the longest is closed for a new one; when all
  // are in a request, a new one waits until one ends or goes idle.
  size_t maxConnections = 64;
};

// Serves `listener` until `stop` is released, which closes the listener and every open connection
// at once; nothing else ends it, not even a cancellation of the caller's wait. Returns when every
// connection has ended: a request whose handler is still waiting on the agent ends when the agent
// answers (the answer then goes nowhere), so `agent` is never used after the return. A serving
// that cannot go on is logged as "[status] serve: <error>": a listener that is not open ends it at
// once; after a failing accept, the connections already open go on until `stop`.
asio::awaitable<void> serveStatus(LocalAgent& agent, std::shared_ptr<asio::ip::tcp::acceptor> listener, OneShot& stop,
                                  StatusServerSettings settings);

inline asio::awaitable<void> serveStatus(LocalAgent& agent, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                         OneShot& stop) {
  // Not a coroutine: the settings are copied into the frame before this returns.
  return serveStatus(agent, std::move(listener), stop, StatusServerSettings());
}

}  // namespace vorel
