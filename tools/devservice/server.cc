#include "devservice/server.h"

#include "base/asio.h"
// Beast after Asio's own header, which brings <utility> in first as GCC 12 needs.
#include <boost/beast.hpp>

#include <sstream>

#include "base/log.h"
#include "devservice/control.h"
#include "devservice/packages.h"
#include "net/address.h"

namespace vorel::devservice {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return net::joinHostPort(ep.address().to_string(), ep.port());
}

HttpRequest toRequest(const http::request<http::string_body>& r, std::string peer) {
  HttpRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& field : r) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = r.body();
  out.peer = std::move(peer);
  return out;
}

http::response<http::string_body> toBeast(const HttpResponse& r, bool keepAlive) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(r.status));
  out.set(http::field::server, "devservice");
  for (const auto& [name, value] : r.headers) out.set(name, value);
  out.body() = r.body;
  out.keep_alive(keepAlive);
  out.prepare_payload();
  return out;
}

Error bindAndListen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // A restarted devservice must get its port back at once, not after TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errorf("listen on {}: {}", endpointText(ep), ec.message());
  return Error();
}

// The reset_mid_answer fault: the status line, the headers and half the body (or, with no body,
// the headers without the blank line that ends them), then a reset instead of the rest. A linger
// time of zero makes close() send RST rather than FIN, so the peer sees a reset, not an end.
asio::awaitable<void> writeCutOff(beast::tcp_stream& stream, const http::response<http::string_body>& out,
                                  size_t bodySize) {
  std::ostringstream text;
  text << out;
  const std::string bytes = text.str();
  const size_t headerEnd = bytes.find("\r\n\r\n") + 4;
  const size_t cut = bodySize == 0 ? headerEnd - 2 : headerEnd + bodySize / 2;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), cut), kTuple);
  boost::system::error_code ec;
  stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
  stream.socket().close(ec);
}

// A bug in a handler ends its session with a log line, never the whole service.
void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logf("[devservice] session failed: {}", x.what());
  } catch (...) {
    logf("[devservice] session failed");
  }
}

}  // namespace

Server::Server(asio::io_context& io, Service service, ServerSettings settings)
    : io_(io), service_(service), settings_(std::move(settings)), serviceAcceptor_(io), controlAcceptor_(io) {}

Server::~Server() {
  boost::system::error_code ec;
  serviceAcceptor_.close(ec);
  controlAcceptor_.close(ec);
}

Error Server::start() {
  if (Error err = bindAndListen(serviceAcceptor_, settings_.listen)) return err;
  if (Error err = bindAndListen(controlAcceptor_, settings_.control)) return err;
  asio::co_spawn(io_, acceptLoop(serviceAcceptor_, Port::kService), logFailure);
  asio::co_spawn(io_, acceptLoop(controlAcceptor_, Port::kControl), logFailure);
  return Error();
}

asio::ip::tcp::endpoint Server::listenEndpoint() const { return serviceAcceptor_.local_endpoint(); }
asio::ip::tcp::endpoint Server::controlEndpoint() const { return controlAcceptor_.local_endpoint(); }

asio::awaitable<void> Server::acceptLoop(asio::ip::tcp::acceptor& acceptor, Port port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: back off a little instead of spinning on the error.
      logf("[devservice] accept: {}", ec.message());
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(io_, session(std::move(socket), port), logFailure);
  }
}

asio::awaitable<HttpResponse> Server::serviceAnswer(const HttpRequest& request, std::string& note) {
  ServiceOutcome out = handleService(request, service_);
  note = std::move(out.note);
  if (!out.forward) co_return std::move(out.response);
  if (!settings_.forward) co_return dnsResponse(dns::Bytes());  // the catalog and settings disagree
  Forwarded f = co_await forwardQuery(*settings_.forward, std::move(*out.forward), settings_.forwardLimits);
  if (f.error) note += fmt::format(" (upstream failed, SERVFAIL: {})", f.error);
  if (applyAnswerIdFault(f.answer, service_.store.faults())) note += " (fault: doh_answer_id)";
  co_return dnsResponse(f.answer);
}

asio::awaitable<void> Server::session(asio::ip::tcp::socket socket, Port port) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? "unknown" : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(settings_.bodyLimit);
    parser.header_limit(static_cast<uint32_t>(settings_.headerLimit));
    stream.expires_after(settings_.readLimit);
    auto [readEc, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readEc == http::error::body_limit || readEc == http::error::header_limit) {
      logf("[devservice] {} request too large ({})", peer, readEc.message());
      auto tooLarge = toBeast(reasonResponse(413, "too_large"), false);
      co_await http::async_write(stream, tooLarge, kTuple);
    }
    if (readEc) break;  // closed, idle too long, or unreadable
    stream.expires_never();
    HttpRequest request = toRequest(parser.get(), peer);
    const bool keepAlive = parser.get().keep_alive();

    std::string who = port == Port::kControl ? "control" : clientIp(request);
    HttpResponse response;
    std::string note;
    bool cutOff = false;
    std::chrono::milliseconds delay{0};
    if (port == Port::kService && isManifestRequest(request, service_.catalog)) {
      ManifestOutcome m = handleManifest(request, service_);
      if (m.stall.count() > 0) {
        asio::steady_timer stall(io_, m.stall);
        co_await stall.async_wait(kTuple);
      }
      response = std::move(m.response);
      note = std::move(m.note);
    } else if (port == Port::kService) {
      if (isServicePath(request.path())) {
        const Faults f = service_.store.faults();
        if (f.stall.count() > 0) {
          asio::steady_timer stall(io_, f.stall);
          co_await stall.async_wait(kTuple);
        }
        if (f.closeConnections) {
          checkContract(request, service_.store);  // unanswered, but the agent did send it
          logf("[devservice] {} {} {} → closed (fault: close_connections)", who, request.method, request.target);
          break;
        }
        cutOff = f.resetMidAnswer;
        if (isDoHPath(request.path())) delay = f.dohDelay;
      }
      response = co_await serviceAnswer(request, note);
      if (delay.count() > 0) {
        // Answered at once and sent late: a slow service, not a stalled one (the API is spared).
        asio::steady_timer late(io_, delay);
        co_await late.async_wait(kTuple);
        note += " (fault: doh_delay_seconds)";
      }
    } else {
      response = handleControl(request, service_.store);
    }
    if (cutOff) note += " (fault: reset_mid_answer)";
    logf("[devservice] {} {} {} → {}{}{}", who, request.method, request.target, response.status,
         note.empty() ? "" : " ", note);

    auto out = toBeast(response, keepAlive);
    stream.expires_after(settings_.readLimit);
    if (cutOff) {
      co_await writeCutOff(stream, out, response.body.size());
      co_return;
    }
    auto [writeEc, written] = co_await http::async_write(stream, out, kTuple);
    if (writeEc || !out.keep_alive()) break;
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace vorel::devservice
