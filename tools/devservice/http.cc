/*
 * Picks requests apart and builds responses for the handlers, working on plain strings without any
 * socket. Malformed input is reported as an empty value or nullopt, which leaves the choice of
 * status to the caller. The JSON refusals all pass through jsonResponse, so they share one content
 * type and one way of encoding.
 */
#include "devservice/http.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vorel::devservice {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

// Returns a copy of the first match. An absent header and an empty one look the same to the
// caller.
std::string findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalIgnoringCase(key, name)) return value;
  }
  return "";
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const { return findHeader(headers, name); }
std::string HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a '?', find gives npos and substr keeps the whole target. The view points into
  // `target` and lasts only as long as that string is unchanged.
  return t.substr(0, t.find('?'));
}

std::optional<std::string> HttpRequest::query(std::string_view key) const {
  size_t mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    // With no '=', eq is npos and the whole pair is the key: for "?a&b=1", "a" gives "" and "b"
    // gives "1". The first match wins.
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

HttpResponse jsonResponse(int status, const nlohmann::json& body) {
  // Replace, not throw, should a header copied into a body carry bytes that are not UTF-8.
  return HttpResponse{status, {{"Content-Type", "application/json"}},
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

HttpResponse reasonResponse(int status, std::string_view reason) {
  return jsonResponse(status, {{"reason", reason}});
}

HttpResponse emptyResponse(int status) { return HttpResponse{status, {}, ""}; }

HttpResponse methodNotAllowed(std::string_view allow) {
  HttpResponse r = reasonResponse(405, "method_not_allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

std::string clientIp(const HttpRequest& request) {
  std::string forwarded = request.header("X-Forwarded-For");
  std::string_view last = forwarded;
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  last = trimSpace(last);
  return last.empty() ? request.peer : std::string(last);
}

std::optional<nlohmann::json> parseJsonObject(std::string_view body) {
  // The non-throwing parse: a bad body is the client's mistake, answered with 400, not an exception.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string mediaType(std::string_view contentType) {
  return toLower(trimSpace(contentType.substr(0, contentType.find(';'))));
}

std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Pushes before testing for the end, so there is always at least one segment: "/" gives {""} and
  // "/v1/" gives {"v1", ""}.
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace vorel::devservice
