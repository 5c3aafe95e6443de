#include "net/fake_http_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"

namespace vorel::net {

namespace beast = boost::beast;
namespace http = beast::http;

struct FakeHttpServer::State {
  State(asio::io_context& io, Handler h) : acceptor(io), handler(std::move(h)) {}
  asio::ip::tcp::acceptor acceptor;
  Handler handler;
  std::mutex mu;
  std::vector<Request> requests;
  int connections = 0;
};

std::string FakeHttpServer::Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (toLower(h.first) == toLower(name)) return h.second;
  }
  return "";
}

FakeHttpServer::FakeHttpServer(asio::io_context& io, Handler handler)
    : s_(std::make_shared<State>(io, std::move(handler))) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor.open(ep.protocol());
  s_->acceptor.bind(ep);
  s_->acceptor.listen();
  port_ = s_->acceptor.local_endpoint().port();
  asio::co_spawn(io, accept(s_), asio::detached);
}

FakeHttpServer::~FakeHttpServer() {
  boost::system::error_code ec;
  s_->acceptor.close(ec);
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

int FakeHttpServer::connectionsAccepted() const {
  std::lock_guard lock(s_->mu);
  return s_->connections;
}

asio::awaitable<void> FakeHttpServer::accept(std::shared_ptr<State> s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    int connection;
    {
      std::lock_guard lock(s->mu);
      connection = ++s->connections;
    }
    asio::co_spawn(s->acceptor.get_executor(), serve(s, std::move(socket), connection), asio::detached);
  }
}

asio::awaitable<void> FakeHttpServer::serve(std::shared_ptr<State> s, asio::ip::tcp::socket socket, int connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Request r{std::string(req.method_string()), std::string(req.target()), req.body(), {}, connection};
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back(r);
    }
    Reply reply = s->handler(r);
    if (reply.silent) {
      // Hold the connection open without answering until the peer gives up.
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer wait(socket.get_executor(), reply.delay);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    http::response<http::string_body> res(static_cast<http::status>(reply.status), req.version());
    bool close = false;  // a reply with "Connection: close" ends the connection after it
    for (const Header& h : reply.headers) {
      if (h.first == "Connection" && h.second == "close") close = true;
      res.set(h.first, h.second);
    }
    res.body() = reply.body;
    res.keep_alive(req.keep_alive() && !close);
    res.prepare_payload();
    std::tie(ec, n) = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (ec || !res.keep_alive()) co_return;
  }
}

}  // namespace vorel::net
