// The devservice's two HTTP/1.1 listeners — the service port (DoH and the JSON API, behind the TLS
// front) and the control port — and the sessions that serve them.
//
// A session only moves bytes: it reads a request within the size and time limits, applies the
// faults that need the socket (a stall, a dropped connection), calls the pure handler, relays a
// forwarded DNS query when the handler asks for one, writes the answer and logs one line. Every
// session is a coroutine on the io_context the Server is given; there are no threads of its own.
// The Server must outlive the io_context's last run.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/asio.h"
#include "base/result.h"
#include "devservice/doh.h"
#include "devservice/service.h"

namespace vorel::devservice {

struct ServerSettings {
  asio::ip::tcp::endpoint listen;
  asio::ip::tcp::endpoint control;
  std::optional<asio::ip::udp::endpoint> forward;  // the upstream resolver, if any
  ForwardLimits forwardLimits;
  // Time for one request to arrive whole, counted from the start of its read. Idle keep-alive
  // connections are closed after the same time, which is longer than nghttpx keeps them.
  std::chrono::nanoseconds readLimit = std::chrono::seconds(30);
  // A DNS message is at most 65,535 bytes; the JSON bodies are tiny.
  size_t bodyLimit = 65536;
  size_t headerLimit = 16 * 1024;
};

class Server {
 public:
  // `service.catalog.forwarding` should say whether `settings.forward` is set.
  Server(asio::io_context& io, Service service, ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds both listeners and starts accepting. An error names the address that failed.
  Error start();
  // The bound addresses (with the real ports when the settings asked for port 0).
  asio::ip::tcp::endpoint listenEndpoint() const;
  asio::ip::tcp::endpoint controlEndpoint() const;

 private:
  enum class Port { kService, kControl };
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, Port port);
  asio::awaitable<void> session(asio::ip::tcp::socket socket, Port port);
  asio::awaitable<HttpResponse> serviceAnswer(const HttpRequest& request, std::string& note);

  asio::io_context& io_;
  Service service_;
  ServerSettings settings_;
  asio::ip::tcp::acceptor serviceAcceptor_;
  asio::ip::tcp::acceptor controlAcceptor_;
};

}  // namespace vorel::devservice
