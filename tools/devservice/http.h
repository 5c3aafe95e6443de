// The plain request and response that the devservice's handlers work on. The Beast sessions in
// server.cc copy each request into an HttpRequest and write each HttpResponse back, so every
// handler is a function of its inputs and runs in tests without a socket.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::devservice {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", …
  std::string target;  // path and query, as sent
  Headers headers;
  std::string body;
  std::string peer;  // address of the connection's other end, without port

  // The first header of that name (names compare without regard to case); empty when absent.
  std::string header(std::string_view name) const;
  // The target without its query.
  std::string_view path() const;
  // The value of one query parameter, taken as it stands (the devservice's keys and values need no
  // decoding); nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// A JSON body with "Content-Type: application/json".
HttpResponse jsonResponse(int status, const nlohmann::json& body);
// {"reason": reason}: how the service words every refusal.
HttpResponse reasonResponse(int status, std::string_view reason);
// No body at all.
HttpResponse emptyResponse(int status);
// 405 with the Allow header.
HttpResponse methodNotAllowed(std::string_view allow);

// The address the request came from: the last address of X-Forwarded-For when the request has one
// (the TLS front appends the address it saw, and it is the only hop we trust), else the peer.
std::string clientIp(const HttpRequest& request);

// The body as a JSON object; nullopt for anything else (unparsable, an array, a bare value).
std::optional<nlohmann::json> parseJsonObject(std::string_view body);

// "application/DNS-message; charset=x" → "application/dns-message".
std::string mediaType(std::string_view contentType);

// "/v1/users/abc/state" → {"v1", "users", "abc", "state"}; empty segments are kept.
std::vector<std::string_view> pathSegments(std::string_view path);

}  // namespace vorel::devservice
