#include "local/local_http.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace vorel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  asio::ip::tcp::endpoint endpoint;
  std::string authority;  // as written in the URL: the Host header
  std::string path;
};

std::optional<Target> parseURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address without its brackets
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  unsigned number = 0;
  const char* end = port.data() + port.size();
  auto [stop, parsed] = std::from_chars(port.data(), end, number);
  if (port.empty() || parsed != std::errc() || stop != end || number == 0 || number > 65535) return std::nullopt;
  return Target{{address, static_cast<uint16_t>(number)}, std::string(authority), std::string(path)};
}

// Beast's parse errors, but for an answer cut short: the peer answered, and not in HTTP.
bool notHttp(const boost::system::error_code& ec) {
  const boost::system::error_code any = http::error::bad_version;
  return ec.category() == any.category() && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

const Error& localNobodyListeningError() {
  static const Error err = fixedError("nothing listening");
  return err;
}

const Error& localNoAnswerError() {
  static const Error err = fixedError("no answer");
  return err;
}

asio::awaitable<Result<LocalHttpAnswer>> LocalHttpClient::send(LocalRequest request) const {
  // Once the connection is taken the peer may act on what it reads, so a failure from there on is
  // no proof that nothing happened.
  auto unanswered = [&request](std::string_view step, const boost::system::error_code& ec) {
    if (notHttp(ec)) return errorf("{} {}: {}: {}", request.method, request.url, step, ec.message());
    return wrapf(localNoAnswerError(), "{} {}: {}: {}", request.method, request.url, step, ec.message());
  };
  std::optional<Target> target = parseURL(request.url);
  if (!target) co_return errorf("{} {}: not http://<IP address>:<port>", request.method, request.url);

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and never again: the timer then bounds the whole exchange, not each step of it.
  stream.expires_after(limit_);
  auto [ec] = co_await stream.async_connect(target->endpoint, kTuple);
  // A connect that timed out found the port held by a listener that accepts nothing (its backlog
  // full): something is there, just not answering.
  if (ec == beast::error::timeout) co_return unanswered("connect", ec);
  if (ec) co_return wrapf(localNobodyListeningError(), "{} {}: connect: {}", request.method, request.url, ec.message());
  if (vouch) {
    if (Error err = vouch(target->endpoint.port())) co_return err;
  }

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(target->path);
  req.version(11);
  req.set(http::field::host, target->authority);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  // One request per connection: the agent need not hold the connection open for a next one.
  req.keep_alive(false);
  req.body() = std::move(request.body);
  req.prepare_payload();
  size_t n = 0;
  std::tie(ec, n) = co_await http::async_write(stream, req, kTuple);
  if (ec) co_return unanswered("send", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The cut below keeps an oversized answer short; Beast's own limit would fail it instead.
  parser.body_limit(boost::none);
  while (!parser.is_done()) {
    std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, kTuple);
    if (ec) co_return unanswered("answer", ec);
    if (parser.is_header_done() && parser.get().body().size() >= request.maxBody) {
      parser.get().body().resize(request.maxBody);
      break;
    }
  }
  LocalHttpAnswer answer{.status = static_cast<int>(parser.get().result_int()), .body = std::move(parser.get().body())};
  co_return answer;
}

}  // namespace vorel
