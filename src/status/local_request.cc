#include "status/local_request.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "local/records.h"
#include "net/address.h"

namespace vorel {
namespace {

// What each action reads of its body at most; the rest of a longer body is never read.
constexpr size_t kPairBodyLimit = kLongestBodyLimit;
constexpr size_t kPauseBodyLimit = 256;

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

// The connection's read buffer is sized for the longest.
static_assert(std::ranges::all_of(kRoutes, [](const Route& r) { return r.bodyLimit <= kLongestBodyLimit; }));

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
  if (allowed.empty()) return notFoundAnswer();
  std::string allow;
  for (std::string_view m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  LocalAnswer a = plainText(405, "405 method not allowed\n");
  a.headers.emplace_back("Allow", std::move(allow));
  return a;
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

}  // namespace

LocalAnswer jsonAnswer(unsigned status, std::string body) {
  return LocalAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// writeLocalError: every refusal, of the admission and of a handler.
LocalAnswer localErrorAnswer(unsigned status, std::string reason, std::string message) {
  return jsonAnswer(status, toJSON(LocalError(std::move(reason), std::move(message))));
}

LocalAnswer notFoundAnswer() { return plainText(404, "404 page not found\n"); }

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
    return localErrorAnswer(403, "forbidden", "missing X-Vorel-Local header");
  }
  Admission go{r.action, r.bodyLimit};
  if (r.action == LocalAction::kAsset) go.asset = std::string(path.substr(r.pattern.size()));
  if (r.action == LocalAction::kPair) go.admin = std::string(head.admin);
  return go;
}

std::optional<PairRequest> decodePairBody(const LocalBody& body) {
  // Only the first value counts, so a body past the limit may still hold a whole object; one the
  // client stopped sending part way is not decoded at all.
  if (body.end == LocalBody::End::kCutOff) return std::nullopt;
  return decodePairRequest(body.text);
}

std::optional<int> decodePauseBody(const LocalBody& body) {
  // Longer than the limit, or cut off before its announced end: what was read is not the whole
  // body, even when it reads as an object (one followed by white space, say).
  if (body.end != LocalBody::End::kWhole) return std::nullopt;
  return decodePauseMinutes(body.text);
}

}  // namespace vorel
