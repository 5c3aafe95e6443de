// The HTTP/1.1 exchange under LocalClient: one request to the agent on this computer over a TCP
// connection of its own, made with Asio and Beast alone so that it builds wherever the tray runs.
//
// URLs are "http://<IP address>:<port><path>": the host is never looked up, since on the agent's
// computer the system resolver may be the agent itself. The whole exchange (connect, request,
// answer) has one time limit. Each call runs on the caller's executor and the client keeps nothing
// between calls, so any number of coroutines may use one client at once.
//
// Failures tell two cases apart for the callers: nothing took the connection (refused: no program
// on the port), or something took it and no whole answer came back (silent past the limit, or the
// connection cut). Only in the first case is the request sure not to have been acted on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/result.h"

namespace vorel {

struct LocalRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its Content-Length; nothing else is added for it
  // A longer answer body is cut at this length and the rest is not read.
  size_t maxBody = std::numeric_limits<size_t>::max();
};

// Named apart from the agent's own LocalAnswer (the server's side of the same API): two classes of
// one name in one program break the one-definition rule, and a program holding both (voreld, whose
// commands are clients of the agent in it) then moves one with the other's code.
struct LocalHttpAnswer {
  int status = 0;
  std::string body;
};

// Found (with Error::is) in the error of a failed exchange: the connection was refused (nothing
// listens on the port, so nothing read the request)...
const Error& localNobodyListeningError();
// ...or it was taken (or its connect timed out) and no whole answer came back: the peer may have
// read the request. An answer that is not HTTP carries neither.
const Error& localNoAnswerError();

class LocalHttpClient {
 public:
  explicit LocalHttpClient(std::chrono::milliseconds limit) : limit_(limit) {}

  // Fails when the URL is not of the form above, or when no whole answer arrives within the limit
  // (nothing listening, the connection cut, the peer silent, an answer that is not HTTP).
  asio::awaitable<Result<LocalHttpAnswer>> send(LocalRequest request) const;

  // Asked once the connection is made and before anything is written to it, with the port
  // connected to: an error ends the exchange with that error, and nothing is sent. Empty: no check.
  // Set before the client is shared.
  std::function<Error(uint16_t port)> vouch;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace vorel
