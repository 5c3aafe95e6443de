#include "agent/status_server.h"

#include "base/asio.h"
// Beast after Asio's own header, which brings <utility> in first as GCC 12 needs.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_errors.h"
#include "base/log.h"
#include "base/text.h"
#include "local/records.h"
#include "net/address.h"
#include "service/server_client.h"

namespace vorel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What each action reads of its body at most; the rest of a longer body is never read.
constexpr size_t kPairBodyLimit = 1024;
constexpr size_t kPauseBodyLimit = 256;
// Well above any browser's header for this host: Beast's 8 KiB default could refuse a browser
// that carries cookies other local programs set for 127.0.0.1.
constexpr uint32_t kHeaderBytesLimit = 65536;
// Closing a socket with unread request bytes makes the kernel send a reset, which can destroy the
// answer before the client has read it: our side is ended first and what the client still sends
// is read and dropped, for a while and up to a bound.
constexpr auto kLingerWait = 500ms;
constexpr size_t kLingerBytes = 262144;

constexpr char kPairBadJSON[] = "body must be {\"code\": \"XXXX-XXXX\"}";
constexpr char kPauseBadJSON[] = "body must be {\"minutes\": 15} or {\"minutes\": 60}";
constexpr char kTryAgain[] = "Something went wrong — try again in a minute.";

// Until the status page joins: enough for a person who opens the address to find the status.
constexpr char kPlaceholderPage[] =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vorel</title></head>\n"
    "<body><p><a href=\"/status.json\">Status</a></p></body></html>\n";

// An answer before it meets the wire; the security headers are added to every one on the way out.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Answer plainText(unsigned status, std::string body) {
  return Answer{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Answer jsonAnswer(unsigned status, std::string body) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// writeLocalError: every refusal of a handler.
Answer localError(unsigned status, std::string reason, std::string message) {
  return jsonAnswer(status, toJSON(LocalError(std::move(reason), std::move(message))));
}

Answer notFound() { return plainText(404, "404 page not found\n"); }

enum class Handler { kJSON, kAsset, kHTML, kPair, kPause, kResume, kRepair };

struct Route {
  std::string_view method;
  std::string_view pattern;  // ending in "/": every path below it
  Handler handler;
  bool guarded;  // changes state: needs the X-Vorel-Local header
};

// GET routes also answer HEAD; the longest matching pattern wins, so "/" takes every GET that no
// other route takes (a GET of an action path shows the page).
constexpr Route kRoutes[] = {
    {"GET", "/status.json", Handler::kJSON, false},
    {"GET", "/assets/", Handler::kAsset, false},
    {"GET", "/", Handler::kHTML, false},
    {"POST", "/pair", Handler::kPair, true},
    {"POST", "/pause", Handler::kPause, true},
    {"POST", "/resume", Handler::kResume, true},
    {"POST", "/repair", Handler::kRepair, true},
};

bool matches(std::string_view pattern, std::string_view path) {
  return pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
}

// The route for a method and path, or the answer when there is none: 405 naming the methods the
// path accepts, or 404 for a target that is no path at all.
std::variant<const Route*, Answer> route(std::string_view method, std::string_view path) {
  const Route* best = nullptr;
  std::set<std::string_view> allowed;  // sorted: "GET, HEAD, POST"
  for (const Route& r : kRoutes) {
    if (!matches(r.pattern, path)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    const bool takes = method == r.method || (method == "HEAD" && r.method == "GET");
    if (takes && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  if (best) return best;
  if (allowed.empty()) return notFound();
  std::string allow;
  for (std::string_view m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  Answer a = plainText(405, "405 method not allowed\n");
  a.headers.emplace_back("Allow", std::move(allow));
  return a;
}

// A refusal of an action, picked by the identity of the error; the first matching row wins.
struct Refusal {
  const Error& (*error)();
  unsigned status;
  const char* reason;
  const char* message;
  bool logged = false;  // a failure on this computer, worth a line in the log
};

// After a RedeemError (matched by type, before these) and before "anything else".
constexpr Refusal kPairRefusals[] = {
    {alreadyPairedError, 409, "already_paired", "This computer is already paired."},
    {pairInProgressError, 409, "pair_in_progress", "Still pairing — give it a moment."},
    {pairSaveFailedError, 500, "save_failed", kTryAgain, true},
    {listenerFailedError, 500, "listener_failed", kTryAgain, true},
    // Sent although the computer is paired: the page tells whether the listener came up after all.
    {listenerSlowError, 503, "listener_slow", "Check http://127.0.0.1:8453 — it should say Protected.", true},
};

constexpr Refusal kPauseRefusals[] = {
    {notPairedError, 409, "not_paired", "Pair with your phone or tablet first."},
    {timedPauseUnavailableError, 409, "timed_pause_unavailable",
     "Pausing for a set time isn't available on this computer yet. Try again in a minute."},
    {noConnectionError, 503, "no_connection", "Can't reach Vorel right now. Pausing needs a connection."},
    {resumeFailedError, 502, "resume_failed",
     "Couldn't reach Vorel to turn it back on. It turns back on by itself at the time shown. Try again in a minute."},
    {pauseRefusedError, 502, "pause_failed", "Couldn't pause right now. Try again in a minute."},
};

Answer pairRefusal(const Error& err) {
  if (const RedeemError* refused = err.as<RedeemError>()) {
    logf("[agent] pair refused: {}", refused->Reason);
    return localError(502, refused->Reason, refused->text());
  }
  for (const Refusal& row : kPairRefusals) {
    if (!err.is(row.error())) continue;
    if (row.logged) logf("[status] pair: {}", err);
    return localError(row.status, row.reason, row.message);
  }
  logf("[status] pair: {}", err);
  return localError(502, "pair_failed", "Couldn't reach Vorel — check your connection and try again.");
}

Answer answerPause(const PauseOutcome& outcome) {
  if (!outcome.error) {
    PauseResponse response{.Paused = outcome.paused, .Reported = outcome.reported, .Until = outcome.until};
    return jsonAnswer(200, toJSON(response));
  }
  for (const Refusal& row : kPauseRefusals) {
    if (outcome.error.is(row.error())) return localError(row.status, row.reason, row.message);
  }
  return localError(500, "internal", outcome.error.text());
}

// A string member, when present and not null; false for a member of another type.
bool readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct PairRequest {
  std::string code, server;
};

// The first JSON value of the body; whatever follows it is never looked at.
std::optional<PairRequest> decodePairRequest(const std::string& body) {
  nlohmann::json j;
  try {
    std::istringstream in(body);
    in >> j;  // unlike parse(), reads one value and stops
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  PairRequest out;
  if (!j.is_object() || !readString(j, "code", out.code) || !readString(j, "server", out.server)) return std::nullopt;
  return out;
}

// The minutes asked for: 0 for an empty body, else the whole body must be one object whose
// "minutes" (absent means 0) is the integer 0, 15 or 60. An object that names a key twice is
// refused: readers differ on which of the two counts, and the parser would quietly keep the last.
std::optional<int> decodePauseMinutes(const std::string& body) {
  if (trimSpace(body).empty()) return 0;
  using Event = nlohmann::json::parse_event_t;
  std::vector<std::set<std::string>> keys;  // of each object open at this point of the text
  bool repeated = false;
  auto watch = [&](int, Event event, nlohmann::json& parsed) {
    if (event == Event::object_start) {
      keys.emplace_back();
    } else if (event == Event::object_end) {
      keys.pop_back();
    } else if (event == Event::key && !keys.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(body, watch, /*allow_exceptions=*/false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("minutes");
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return std::nullopt;
  const int64_t minutes =
      it->is_number_unsigned() ? (it->get<uint64_t>() > 60 ? -1 : it->get<int64_t>()) : it->get<int64_t>();
  if (minutes != 0 && minutes != 15 && minutes != 60) return std::nullopt;
  return static_cast<int>(minutes);
}

// The Host header when there is exactly one (two disagreeing names cannot both be believed).
std::string_view hostOf(const http::request<http::empty_body>& req) {
  if (req.count(http::field::host) != 1) return {};
  return req[http::field::host];
}

// The answer to a request whose header could not be read, or none when the connection simply
// ended (closed, timed out, cut off).
std::optional<Answer> unreadable(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return plainText(431, "431 request header fields too large\n");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return plainText(400, "400 bad request\n");
  }
  return std::nullopt;
}

bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

// See status_server.h. Shared by the accept loop and every connection; `allowed` is built before
// the first accept and only read afterwards.
class StatusServer : public std::enable_shared_from_this<StatusServer> {
 public:
  StatusServer(LocalAgent& agent, std::shared_ptr<tcp::acceptor> listener, StatusServerSettings settings)
      : agent_(agent), listener_(std::move(listener)), settings_(settings) {}

  // Runs on a strand of its own.
  asio::awaitable<void> serve(OneShot& stop);

 private:
  // A request's answer, and whether the request was read to its end (else the connection cannot
  // carry another one).
  struct Exchange {
    Answer answer;
    bool whole = true;
  };
  struct Body {
    std::string text;
    bool whole = true;
  };

  asio::awaitable<Error> acceptLoop(OneShot& stop);
  void startConnection(tcp::socket socket, OneShot& stop);
  void connectionEnded();
  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream);
  asio::awaitable<std::optional<Exchange>> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    http::request_parser<http::empty_body>& head);
  asio::awaitable<std::optional<Body>> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                http::request_parser<http::empty_body>& head, size_t limit);
  asio::awaitable<bool> write(beast::tcp_stream& stream, const Answer& answer, unsigned version, bool headOnly,
                              bool keepAlive);
  asio::awaitable<void> close(beast::tcp_stream& stream, bool drain);

  Answer handleJSON();
  asio::awaitable<Answer> handlePair(const std::string& body);
  asio::awaitable<Answer> handlePause(const std::string& body);
  asio::awaitable<Answer> handleRepair();

  LocalAgent& agent_;
  std::shared_ptr<tcp::acceptor> listener_;
  const StatusServerSettings settings_;
  std::set<std::string, std::less<>> allowed_;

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
  const std::string port = std::to_string(own.port());
  allowed_ = {net::joinHostPort(own.address().to_string(), own.port()), "localhost:" + port, "127.0.0.1:" + port};

  // Stop closes the listener on this strand, the accept loop's own: the pending accept ends with
  // an error and the loop with it.
  auto self = shared_from_this();
  auto strand = co_await asio::this_coro::executor;
  stop.asyncWait(asio::bind_executor(strand, [self](boost::system::error_code) {
    boost::system::error_code ignored;
    self->listener_->close(ignored);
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
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::socket socket(asio::make_strand(listener_->get_executor()));
    auto [ec] = co_await listener_->async_accept(socket, kTuple);
    if (stop.released()) co_return Error();
    if (!ec) {
      backoff = 0ms;
      startConnection(std::move(socket), stop);
      continue;
    }
    if (!transientAcceptError(ec)) co_return errorf("accept: {}", ec.message());
    // Out of descriptors or memory: wait a little, longer each time, rather than spin on it.
    backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
    co_await timer.async_wait(kTuple);
  }
}

void StatusServer::startConnection(tcp::socket socket, OneShot& stop) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  auto ex = socket.get_executor();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  // Stop closes the connection at once, on its own strand, whatever the session is doing; a
  // handler waiting on the agent goes on and finds the connection gone when it answers. The wait
  // is withdrawn when the session ends.
  auto withdraw = std::make_shared<asio::cancellation_signal>();
  stop.asyncWait(
      asio::bind_cancellation_slot(withdraw->slot(), asio::bind_executor(ex, [stream](boost::system::error_code ec) {
                                     if (!ec) stream->close();
                                   })));
  asio::co_spawn(ex, session(stream),
                 asio::bind_executor(ex, [self = shared_from_this(), withdraw](std::exception_ptr thrown) {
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
                   self->connectionEnded();
                 }));
}

void StatusServer::connectionEnded() {
  std::lock_guard lock(mu_);
  if (--open_ == 0 && draining_) drained_.release();
}

asio::awaitable<void> StatusServer::session(std::shared_ptr<beast::tcp_stream> stream) {
  beast::flat_buffer buffer;
  bool drain = false;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderBytesLimit);
    head.body_limit(boost::none);  // the handlers read only as much of a body as they use
    stream->expires_after(settings_.headerWait);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, head, kTuple);
    if (ec) {
      std::optional<Answer> answer = unreadable(ec);
      if (answer) {
        const bool written = co_await write(*stream, *answer, 11, false, false);
        drain = written;
      }
      break;
    }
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
  }
  co_await close(*stream, drain);
}

asio::awaitable<std::optional<StatusServer::Exchange>> StatusServer::exchange(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
  const http::request<http::empty_body>& req = head.get();
  Exchange x;
  x.whole = head.is_done();
  // The order is the protection: the host first, then the route, the guard, and only then the
  // body, so a refused request never has its body read.
  if (allowed_.find(hostOf(req)) == allowed_.end()) {
    x.answer = plainText(403, "forbidden\n");
    co_return x;
  }
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  auto routed = route(req.method_string(), path);
  if (Answer* answer = std::get_if<Answer>(&routed)) {
    x.answer = std::move(*answer);
    co_return x;
  }
  const Route& r = *std::get<const Route*>(routed);
  if (r.guarded && req["X-Vorel-Local"].empty()) {
    x.answer = localError(403, "forbidden", "missing X-Vorel-Local header");
    co_return x;
  }
  switch (r.handler) {
    case Handler::kJSON:
      x.answer = handleJSON();
      break;
    // The fonts of the page join with the page; until then no name is served.
    case Handler::kAsset:
      x.answer = notFound();
      break;
    case Handler::kHTML:
      x.answer = Answer{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPlaceholderPage};
      break;
    case Handler::kResume: {
      PauseOutcome outcome = co_await agent_.Resume();
      x.answer = answerPause(outcome);
      break;
    }
    case Handler::kRepair:
      x.answer = co_await handleRepair();
      break;
    case Handler::kPair:
    case Handler::kPause: {
      const bool pair = r.handler == Handler::kPair;
      std::optional<Body> body = co_await readBody(stream, buffer, head, pair ? kPairBodyLimit : kPauseBodyLimit);
      if (!body) co_return std::nullopt;
      x.whole = body->whole;
      if (pair) {
        x.answer = co_await handlePair(body->text);
      } else if (!body->whole) {
        // Longer than the limit, or cut off before its announced end: what was read is not the
        // whole body, even when it reads as an object (one followed by white space, say).
        x.answer = localError(400, "bad_json", kPauseBadJSON);
      } else {
        x.answer = co_await handlePause(body->text);
      }
      break;
    }
  }
  co_return x;
}

asio::awaitable<std::optional<StatusServer::Body>> StatusServer::readBody(beast::tcp_stream& stream,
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
  http::request_parser<http::buffer_body> parser(std::move(head));
  parser.body_limit(boost::none);
  Body out;
  out.text.resize(limit);
  size_t used = 0;
  // Into a buffer of exactly `limit` bytes: the parser stops when it is full.
  while (!parser.is_done() && used < limit) {
    auto& into = parser.get().body();
    into.data = out.text.data() + used;
    into.size = limit - used;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    used = limit - into.size;
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::partial_message) {
      // The client stopped sending part way: what came is decoded (and found cut off).
      out.whole = false;
      break;
    }
    if (ec) co_return std::nullopt;
  }
  out.text.resize(used);
  out.whole = out.whole && parser.is_done();
  co_return out;
}

asio::awaitable<bool> StatusServer::write(beast::tcp_stream& stream, const Answer& answer, unsigned version,
                                          bool headOnly, bool keepAlive) {
  http::response<http::string_body> res(static_cast<http::status>(answer.status), version);
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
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

Answer StatusServer::handleJSON() {
  Answer a = jsonAnswer(200, toJSON(agent_.status()));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

asio::awaitable<Answer> StatusServer::handleRepair() {
  Error err = co_await agent_.Repair(nullptr);
  if (!err) co_return handleJSON();  // the verdict as it stands after the repair
  if (err.is(notPairedError())) co_return localError(409, "not_paired", "Pair with your phone or tablet first.");
  if (err.is(listenerNotUpError())) {
    co_return localError(503, "starting", "Vorel is still starting. Try again in a moment.");
  }
  co_return localError(500, "repair_failed",
                       "Vorel couldn't reconnect this computer. Try again in a moment, and restart this computer if it "
                       "keeps failing.");
}

asio::awaitable<Answer> StatusServer::handlePair(const std::string& body) {
  std::optional<PairRequest> request = decodePairRequest(body);
  if (!request) co_return localError(400, "bad_json", kPairBadJSON);
  std::string code(trimSpace(request->code));
  if (code.empty()) co_return localError(400, "no_code", "Enter the code from your phone or tablet.");
  std::string server(trimSpace(request->server));
  Result<PairResult> paired = co_await agent_.Pair(std::move(code), std::move(server));
  if (!paired) co_return pairRefusal(paired.error());
  PairResponse response{.Categories = paired->Categories, .Warning = paired->Warning};
  co_return jsonAnswer(200, toJSON(response));
}

asio::awaitable<Answer> StatusServer::handlePause(const std::string& body) {
  std::optional<int> minutes = decodePauseMinutes(body);
  if (!minutes) co_return localError(400, "bad_json", kPauseBadJSON);
  PauseOutcome outcome = co_await agent_.Pause(*minutes);
  co_return answerPause(outcome);
}

}  // namespace

asio::awaitable<void> serveStatus(LocalAgent& agent, std::shared_ptr<asio::ip::tcp::acceptor> listener, OneShot& stop,
                                  StatusServerSettings settings) {
  if (!listener) co_return;
  auto server = std::make_shared<StatusServer>(agent, listener, settings);
  // The server's own work runs on its strand, whatever executor the caller awaits from. Only
  // `stop` ends it: a cancellation of the caller's wait is not passed on, since a server that
  // returned early would leave connections behind that still use the agent.
  auto strand = asio::make_strand(listener->get_executor());
  asio::awaitable<void> task = server->serve(stop);
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(strand, std::move(task), token);
}

}  // namespace vorel
