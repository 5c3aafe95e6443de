#include "agent/local_api.h"

#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/agent_errors.h"
#include "agent/page.h"
#include "base/log.h"
#include "base/text.h"
#include "local/records.h"
#include "net/address.h"
#include "service/server_client.h"

namespace vorel {
namespace {

// What each action reads of its body at most; the rest of a longer body is never read.
constexpr size_t kPairBodyLimit = 1024;
constexpr size_t kPauseBodyLimit = 256;

constexpr char kPairBadJSON[] = "body must be {\"code\": \"XXXX-XXXX\"}";
constexpr char kPauseBadJSON[] = "body must be {\"minutes\": 15} or {\"minutes\": 60}";
constexpr char kTryAgain[] = "Something went wrong — try again in a minute.";
constexpr char kNotPaired[] = "Pair with your phone or tablet first.";

LocalAnswer jsonAnswer(unsigned status, std::string body) {
  return LocalAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// writeLocalError: every refusal of a handler.
LocalAnswer localError(unsigned status, std::string reason, std::string message) {
  return jsonAnswer(status, toJSON(LocalError(std::move(reason), std::move(message))));
}

LocalAnswer notFound() { return plainText(404, "404 page not found\n"); }

struct Route {
  std::string_view method;
  std::string_view pattern;  // ending in "/": every path below it
  LocalAction action;
  size_t bodyLimit;
};

// POST routes change state and need the X-Vorel-Local header. GET routes also answer HEAD; the
// longest matching pattern wins, so "/" takes every GET that no other route takes (a GET of an
// action path shows the page).
constexpr Route kRoutes[] = {
    {"GET", "/status.json", LocalAction::kStatus, 0},
    {"GET", "/assets/", LocalAction::kAsset, 0},
    {"GET", "/", LocalAction::kPage, 0},
    {"POST", "/pair", LocalAction::kPair, kPairBodyLimit},
    {"POST", "/pause", LocalAction::kPause, kPauseBodyLimit},
    {"POST", "/resume", LocalAction::kResume, 0},
    {"POST", "/repair", LocalAction::kRepair, 0},
};

bool matches(std::string_view pattern, std::string_view path) {
  return pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
}

// The route for a method and path, or the answer when there is none: 405 naming the methods the
// path accepts, or 404 for a target that is no path at all.
std::variant<const Route*, LocalAnswer> route(std::string_view method, std::string_view path) {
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
  LocalAnswer a = plainText(405, "405 method not allowed\n");
  a.headers.emplace_back("Allow", std::move(allow));
  return a;
}

// A refusal of an action, picked by the identity of the error; the first matching row wins.
struct Refusal {
  // A function and not an Error, so the tables can be constexpr; the error is fetched when a row
  // is compared.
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

// Serves both pause and resume. No row asks for a log line, and `answerPause` writes none.
constexpr Refusal kPauseRefusals[] = {
    {notPairedError, 409, "not_paired", kNotPaired},
    {timedPauseUnavailableError, 409, "timed_pause_unavailable",
     "Pausing for a set time isn't available on this computer yet. Try again in a minute."},
    {noConnectionError, 503, "no_connection", "Can't reach Vorel right now. Pausing needs a connection."},
    {resumeFailedError, 502, "resume_failed",
     "Couldn't reach Vorel to turn it back on. It turns back on by itself at the time shown. Try again in a minute."},
    {pauseRefusedError, 502, "pause_failed", "Couldn't pause right now. Try again in a minute."},
};

LocalAnswer pairRefusal(const Error& err) {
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

LocalAnswer answerPause(const PauseOutcome& outcome) {
  if (!outcome.error) {
    PauseResponse response{.Paused = outcome.paused, .Reported = outcome.reported, .Until = outcome.until};
    return jsonAnswer(200, toJSON(response));
  }
  for (const Refusal& row : kPauseRefusals) {
    if (outcome.error.is(row.error())) return localError(row.status, row.reason, row.message);
  }
  return localError(500, "internal", outcome.error.text());
}

// The whole of `text` as one JSON object. An object that names a key twice, at any depth, is
// refused: readers differ on which of the two counts, and the parser would quietly keep the last.
std::optional<nlohmann::json> decodeObject(std::string_view text) {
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
  nlohmann::json j = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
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

// The first JSON value of the body, which must be an object; whatever follows it is never looked
// at. The value's end is found first, then the value is decoded on its own with the same rules as
// a pause body.
std::optional<PairRequest> decodePairRequest(const std::string& body) {
  std::istringstream in(body);
  try {
    nlohmann::json first;
    in >> first;  // unlike parse(), reads one value and stops right after it
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const std::streamoff end = in.tellg();
  std::optional<nlohmann::json> j =
      decodeObject(end < 0 ? std::string_view(body) : std::string_view(body).substr(0, static_cast<size_t>(end)));
  PairRequest out;
  if (!j || !readString(*j, "code", out.code) || !readString(*j, "server", out.server)) return std::nullopt;
  return out;
}

// The minutes asked for: 0 for an empty body, else the whole body must be one object whose
// "minutes" (absent means 0) is the integer 0, 15 or 60.
std::optional<int> decodePauseMinutes(const std::string& body) {
  if (trimSpace(body).empty()) return 0;
  std::optional<nlohmann::json> j = decodeObject(body);
  if (!j) return std::nullopt;
  auto it = j->find("minutes");
  if (it == j->end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return std::nullopt;
  const int64_t minutes =
      it->is_number_unsigned() ? (it->get<uint64_t>() > 60 ? -1 : it->get<int64_t>()) : it->get<int64_t>();
  if (minutes != 0 && minutes != 15 && minutes != 60) return std::nullopt;
  return static_cast<int>(minutes);
}

// Also the answer to a successful repair. It must not be stored, since the next request may find
// another state.
LocalAnswer handleJSON(LocalAgent& agent) {
  LocalAnswer a = jsonAnswer(200, toJSON(agent.status()));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

LocalAnswer handleHTML(LocalAgent& agent) {
  LocalAnswer a{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, {}};
  // What was rendered before a failure is sent as it is: the page's head and whatever followed.
  if (Error err = renderPage(a.body, agent.status())) logf("[status] render page: {}", err);
  return a;
}

LocalAnswer handleAsset(std::string_view name) {
  std::optional<std::string_view> font = pageAsset(name);
  if (!font) return notFound();
  return LocalAnswer{200,
                     {{"Content-Type", "font/woff2"}, {"Cache-Control", "public, max-age=604800, immutable"}},
                     std::string(*font)};
}

asio::awaitable<LocalAnswer> handlePair(LocalAgent& agent, const LocalBody& body) {
  // Only the first value counts, so a body past the limit may still hold a whole object; one the
  // client stopped sending part way is not decoded at all.
  std::optional<PairRequest> request =
      body.end == LocalBody::End::kCutOff ? std::nullopt : decodePairRequest(body.text);
  if (!request) co_return localError(400, "bad_json", kPairBadJSON);
  std::string code(trimSpace(request->code));
  if (code.empty()) co_return localError(400, "no_code", "Enter the code from your phone or tablet.");
  std::string server(trimSpace(request->server));
  Result<PairResult> paired = co_await agent.Pair(std::move(code), std::move(server));
  if (!paired) co_return pairRefusal(paired.error());
  PairResponse response{.Categories = paired->Categories, .Warning = paired->Warning};
  co_return jsonAnswer(200, toJSON(response));
}

asio::awaitable<LocalAnswer> handlePause(LocalAgent& agent, const LocalBody& body) {
  // Longer than the limit, or cut off before its announced end: what was read is not the whole
  // body, even when it reads as an object (one followed by white space, say).
  std::optional<int> minutes =
      body.end == LocalBody::End::kWhole ? decodePauseMinutes(body.text) : std::nullopt;
  if (!minutes) co_return localError(400, "bad_json", kPauseBadJSON);
  PauseOutcome outcome = co_await agent.Pause(*minutes);
  co_return answerPause(outcome);
}

asio::awaitable<LocalAnswer> handleRepair(LocalAgent& agent) {
  Error err = co_await agent.Repair(nullptr);
  if (!err) co_return handleJSON(agent);  // the verdict as it stands after the repair
  if (err.is(notPairedError())) co_return localError(409, "not_paired", kNotPaired);
  if (err.is(listenerNotUpError())) {
    co_return localError(503, "starting", "Vorel is still starting. Try again in a moment.");
  }
  co_return localError(500, "repair_failed",
                       "Vorel couldn't reconnect this computer. Try again in a moment, and restart this computer if it "
                       "keeps failing.");
}

}  // namespace

std::string_view LocalAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
  };
  return headers;
}

LocalAnswer plainText(unsigned status, std::string body) {
  return LocalAnswer{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HostSet allowedHosts(const asio::ip::tcp::endpoint& own) {
  const std::string port = std::to_string(own.port());
  return {net::joinHostPort(own.address().to_string(), own.port()), "localhost:" + port, "127.0.0.1:" + port};
}

std::variant<LocalAnswer, Admission> admit(const LocalRequestHead& head, const HostSet& allowed) {
  // The order is the protection: the host first, then the route, then the guard. Two Host
  // headers cannot both be believed, so they are refused like a wrong one.
  if (head.hosts.size() != 1 || !allowed.contains(head.hosts.front())) return plainText(403, "forbidden\n");
  std::string_view path = head.target.substr(0, head.target.find_first_of("?#"));
  auto routed = route(head.method, path);
  if (LocalAnswer* answer = std::get_if<LocalAnswer>(&routed)) return std::move(*answer);
  const Route& r = *std::get<const Route*>(routed);
  if (r.method == "POST" && head.guard.empty()) {
    return localError(403, "forbidden", "missing X-Vorel-Local header");
  }
  Admission go{r.action, r.bodyLimit};
  if (r.action == LocalAction::kAsset) go.asset = std::string(path.substr(r.pattern.size()));
  return go;
}

asio::awaitable<LocalAnswer> respond(LocalAgent& agent, const Admission& admitted, const LocalBody& body) {
  switch (admitted.action) {
    case LocalAction::kStatus:
      co_return handleJSON(agent);
    case LocalAction::kAsset:
      co_return handleAsset(admitted.asset);
    case LocalAction::kPage:
      co_return handleHTML(agent);
    case LocalAction::kPair:
      co_return co_await handlePair(agent, body);
    case LocalAction::kPause:
      co_return co_await handlePause(agent, body);
    case LocalAction::kResume:
      co_return answerPause(co_await agent.Resume());
    case LocalAction::kRepair:
      co_return co_await handleRepair(agent);
  }
  co_return localError(500, "internal", "no handler");
}

}  // namespace vorel
