// An HTTP/1.1 server for tests on 127.0.0.1 (keep-alive, one coroutine per connection). Each
// request goes to a handler that picks the answer; every request is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "net/http_client.h"

namespace vorel::net {

class FakeHttpServer {
 public:
  struct Request {
    std::string method, target, body;
    std::vector<Header> headers;
    int connection = 0;  // which connection it came on: 1 for the first accepted, and so on
    std::string header(std::string_view name) const;
  };
  struct Reply {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    bool silent = false;  // never answer (the connection stays open)
    std::chrono::milliseconds delay{0};  // answer only after this long (a slow service)
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeHttpServer(asio::io_context& io, Handler handler);
  ~FakeHttpServer();

  uint16_t port() const { return port_; }
  std::vector<Request> requests() const;
  int connectionsAccepted() const;

 private:
  struct State;
  static asio::awaitable<void> accept(std::shared_ptr<State> s);
  static asio::awaitable<void> serve(std::shared_ptr<State> s, asio::ip::tcp::socket socket, int connection);
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

}  // namespace vorel::net
