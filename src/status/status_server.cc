#include "status/status_server.h"

#include "base/asio.h"
// Beast after Asio's own header, which brings <utility> in first as GCC 12 needs.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/log.h"
#include "net/accept_backoff.h"
#include "status/connection_limit.h"
#include "status/local_api.h"
#include "status/local_read.h"

namespace vorel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Closing a socket with unread request bytes makes the kernel send a reset, which can destroy the
// answer before the client has read it: our side is ended first and what the client still sends
// is read and dropped, for a while and up to a bound.
constexpr auto kLingerWait = 500ms;
constexpr size_t kLingerBytes = 262144;

// The answer to a request whose header could not be read, or none when the connection simply
// ended (closed, timed out, cut off).
std::optional<LocalAnswer> unreadable(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return plainText(431, "431 request header fields too large\n");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return plainText(400, "400 bad request\n");
  }
  return std::nullopt;
}

bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || net::acceptOutOfResources(ec) || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

// See status_server.h. Shared by the accept loop and every connection; `allowed` is built before
// the first accept and only read afterwards. `roomWait_` is the accept loop's alone, on its strand.
class StatusServer : public std::enable_shared_from_this<StatusServer> {
 public:
  StatusServer(LocalAgent& agent, std::shared_ptr<tcp::acceptor> listener, StatusServerSettings settings)
      : agent_(agent),
        listener_(std::move(listener)),
        settings_(settings),
        acceptStrand_(asio::make_strand(listener_->get_executor())),
        roomWait_(acceptStrand_),
        limit_(settings.maxConnections, [this] {
          // Called from a connection's strand, while the server is alive: every connection holds it.
          asio::post(acceptStrand_, [self = shared_from_this()] { self->roomWait_.cancel(); });
        }) {}

  // The strand that serve() must run on.
  const asio::strand<asio::any_io_executor>& strand() const { return acceptStrand_; }

  // Runs on a strand of its own.
  asio::awaitable<void> serve(OneShot& stop);

 private:
  // A request's answer, and whether the request was read to its end (else the connection cannot
  // carry another one).
  struct Exchange {
    LocalAnswer answer;
    bool whole = true;
  };

  asio::awaitable<Error> acceptLoop(OneShot& stop);
  // Waits until there is room for one more connection; false when the stop came first.
  asio::awaitable<bool> room(OneShot& stop);
  void startConnection(tcp::socket socket, OneShot& stop);
  void connectionEnded(ConnectionLimit::Id id);
  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream, ConnectionLimit::Id id);
  asio::awaitable<std::optional<Exchange>> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    http::request_parser<http::empty_body>& head);
  asio::awaitable<std::optional<LocalBody>> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     http::request_parser<http::empty_body>& head, size_t limit);
  asio::awaitable<bool> write(beast::tcp_stream& stream, const LocalAnswer& answer, unsigned version, bool headOnly,
                              bool keepAlive);
  asio::awaitable<void> close(beast::tcp_stream& stream, bool drain);

  LocalAgent& agent_;
  std::shared_ptr<tcp::acceptor> listener_;
  const StatusServerSettings settings_;
  asio::strand<asio::any_io_executor> acceptStrand_;
  asio::steady_timer roomWait_;
  ConnectionLimit limit_;
  HostSet allowed_;

  std::mutex mu_;
  int open_ = 0;           // connections not yet ended
  bool draining_ = false;  // no more connections will start
  OneShot drained_;        // released when draining and none is open
};

asio::awaitable<void> StatusServer::serve(OneShot& stop) {
  boost::system::error_code ec;
  const tcp::endpoint own = listener_->local_endpoint(ec);
  if (ec) {
    logf("[status] serve: listener: {}", ec.message());
    co_return;
  }
  allowed_ = allowedHosts(own);

  // Stop closes the listener on this strand, the accept loop's own: the pending accept ends with
  // an error and the loop with it, as does a wait for room.
  auto self = shared_from_this();
  stop.asyncWait(asio::bind_executor(acceptStrand_, [self](boost::system::error_code) {
    boost::system::error_code ignored;
    self->listener_->close(ignored);
    self->roomWait_.cancel();
  }));
  if (Error err = co_await acceptLoop(stop)) {
    logf("[status] serve: {}", err);
    co_await stop.asyncWait(kTuple);
  }
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    if (open_ == 0) drained_.release();
  }
  co_await drained_.asyncWait(kTuple);
}

asio::awaitable<Error> StatusServer::acceptLoop(OneShot& stop) {
  net::AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(asio::make_strand(listener_->get_executor()));
    auto [ec] = co_await listener_->async_accept(socket, kTuple);
    if (stop.released()) co_return Error();
    if (!ec) {
      backoff.succeeded();
      // Room is made only for a connection that came: no idle one is closed before it must be.
      if (!co_await room(stop)) co_return Error();
      startConnection(std::move(socket), stop);
      continue;
    }
    if (!transientAcceptError(ec)) co_return errorf("accept: {}", ec.message());
    // Out of descriptors or memory: wait a little, longer each time, rather than spin on it.
    asio::steady_timer timer(acceptStrand_, backoff.failed());
    if (backoff.began() && net::acceptOutOfResources(ec)) {
      logf("[status] accept: {} — waiting before the next accept", ec.message());
    }
    co_await timer.async_wait(kTuple);
  }
}

asio::awaitable<bool> StatusServer::room(OneShot& stop) {
  while (!stop.released() && !limit_.makeRoom()) {
    // Woken when a connection ends or goes idle; the timeout only bounds a wake that was missed.
    roomWait_.expires_after(1s);
    co_await roomWait_.async_wait(kTuple);
    if (stop.released()) co_return false;
  }
  co_return !stop.released();
}

void StatusServer::startConnection(tcp::socket socket, OneShot& stop) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  auto ex = socket.get_executor();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  // Closed to make room on its own strand, like a stop: a pending read ends and the session with it.
  const ConnectionLimit::Id id = limit_.opened([ex, stream] { asio::post(ex, [stream] { stream->close(); }); });
  // Stop closes the connection at once, on its own strand, whatever the session is doing; a
  // handler waiting on the agent goes on and finds the connection gone when it answers. The wait
  // is withdrawn when the session ends.
  auto withdraw = std::make_shared<asio::cancellation_signal>();
  stop.asyncWait(
      asio::bind_cancellation_slot(withdraw->slot(), asio::bind_executor(ex, [stream](boost::system::error_code ec) {
                                     if (!ec) stream->close();
                                   })));
  asio::co_spawn(ex, session(stream, id),
                 asio::bind_executor(ex, [self = shared_from_this(), withdraw, id](std::exception_ptr thrown) {
                   withdraw->emit(asio::cancellation_type::all);
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& e) {
                       logf("[status] connection: unexpected failure: {}", e.what());
                     } catch (...) {
                       logf("[status] connection: unexpected failure");
                     }
                   }
                   self->connectionEnded(id);
                 }));
}

void StatusServer::connectionEnded(ConnectionLimit::Id id) {
  limit_.ended(id);
  std::lock_guard lock(mu_);
  if (--open_ == 0 && draining_) drained_.release();
}

asio::awaitable<void> StatusServer::session(std::shared_ptr<beast::tcp_stream> stream, ConnectionLimit::Id id) {
  beast::flat_buffer buffer(kLocalReadBufferLimit);
  bool drain = false;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kLocalHeaderLimit);
    head.body_limit(boost::none);  // the handlers read only as much of a body as they use
    stream->expires_after(settings_.headerWait);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, head, kTuple);
    if (ec) {
      std::optional<LocalAnswer> answer = unreadable(ec);
      if (answer && limit_.busy(id)) {
        const bool written = co_await write(*stream, *answer, 11, false, false);
        drain = written;
      }
      break;
    }
    if (!limit_.busy(id)) break;  // closed to make room just as the request came
    stream->expires_never();
    const unsigned version = head.get().version();
    const bool headOnly = head.get().method() == http::verb::head;
    const bool keepAlive = head.get().keep_alive();
    std::optional<Exchange> x = co_await exchange(*stream, buffer, head);
    if (!x) break;
    const bool keep = keepAlive && x->whole;
    const bool written = co_await write(*stream, x->answer, version, headOnly, keep);
    if (!written) break;
    if (!keep) {
      drain = !x->whole;
      break;
    }
    limit_.idle(id);
  }
  co_await close(*stream, drain);
}

asio::awaitable<std::optional<StatusServer::Exchange>> StatusServer::exchange(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
  Exchange x;
  x.whole = head.is_done();
  auto admitted = admit(localRequestHead(head.get()), allowed_);
  if (LocalAnswer* refused = std::get_if<LocalAnswer>(&admitted)) {
    x.answer = std::move(*refused);
    co_return x;
  }
  const Admission& go = std::get<Admission>(admitted);
  LocalBody body;
  if (go.bodyLimit > 0) {
    std::optional<LocalBody> read = co_await readBody(stream, buffer, head, go.bodyLimit);
    if (!read) co_return std::nullopt;
    body = std::move(*read);
    x.whole = body.end == LocalBody::End::kWhole;
  }
  x.answer = co_await respond(agent_, go, body);
  co_return x;
}

asio::awaitable<std::optional<LocalBody>> StatusServer::readBody(beast::tcp_stream& stream,
                                                                beast::flat_buffer& buffer,
                                                                http::request_parser<http::empty_body>& head,
                                                                size_t limit) {
  stream.expires_after(settings_.transferWait);
  // A client that asked may wait for leave to send the body; it is given only now, once the
  // request has passed every check that needs no body.
  if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> goOn(http::status::continue_, 11);
    auto [ec, n] = co_await http::async_write(stream, goOn, kTuple);
    if (ec) co_return std::nullopt;
  }
  LocalBodyRead reader(std::move(head), limit);
  while (reader.wantsMore()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, reader.parser(), kTuple);
    if (!reader.took(ec, n)) co_return std::nullopt;
  }
  co_return std::move(reader).body();
}

asio::awaitable<bool> StatusServer::write(beast::tcp_stream& stream, const LocalAnswer& answer, unsigned version,
                                          bool headOnly, bool keepAlive) {
  http::response<http::string_body> res(static_cast<http::status>(answer.status), version);
  for (const auto& [name, value] : securityHeaders()) res.set(name, value);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.body() = answer.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();  // a HEAD answer keeps the length of the GET answer it stands for
  http::response_serializer<http::string_body> serializer(res);
  stream.expires_after(settings_.transferWait);
  beast::error_code ec;
  if (headOnly) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, serializer, kTuple);
  }
  co_return !ec;
}

asio::awaitable<void> StatusServer::close(beast::tcp_stream& stream, bool drain) {
  boost::system::error_code ec;
  if (drain) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerWait);
    std::array<char, 4096> sink;
    size_t dropped = 0;
    while (!ec && dropped < kLingerBytes) {
      size_t n = 0;
      std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      dropped += n;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

}  // namespace

asio::awaitable<void> serveStatus(LocalAgent& agent, std::shared_ptr<asio::ip::tcp::acceptor> listener, OneShot& stop,
                                  StatusServerSettings settings) {
  if (!listener) co_return;
  auto server = std::make_shared<StatusServer>(agent, listener, settings);
  // The server's own work runs on its strand, whatever executor the caller awaits from. Only
  // `stop` ends it: a cancellation of the caller's wait is not passed on, since a server that
  // returned early would leave connections behind that still use the agent.
  asio::awaitable<void> task = server->serve(stop);
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(server->strand(), std::move(task), token);
}

}  // namespace vorel
