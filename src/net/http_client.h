// The HTTPS client: libcurl's multi interface driven from an Asio event loop (curl is told which
// socket is ready and when its timer is due), so any number of exchanges are in flight at once
// without a thread each. HTTP/2 is negotiated by ALPN
// and exchanges to one host share a connection: at most 100 requests per origin are in flight, so
// a server's stream limit is not overrun and the rest wait their turn rather than each opening a
// connection of its own.
// A request waiting its turn holds no curl handle (no buffers), only its own record; once
// `maxQueuedPerOrigin` requests already wait for one origin, a further one fails at once instead of
// joining them, so a stalled server cannot make the queue grow without bound.
// Idle connections are pooled (at most 4, each kept 120 s). The TCP connect and the TLS handshake
// each have their own limit, and so does each whole exchange. Proxy settings of the environment
// are ignored, certificates are checked against the system's trusted roots for the URL's host.
//
// Host names are never given to the system resolver (on the agent's computer that resolver is the
// agent itself). A client built with a HostResolver asks it for a host's address, without waiting
// on it: requests that need the address wait while other exchanges go on. The address is kept for
// the record's lifetime (clamped to 30 s – 5 min) and used for every new connection in that time;
// after it, the first new request starts a fresh lookup and goes on with the last good address
// meanwhile. The request, its Host header and the TLS server name keep the name. IP literals are
// dialled directly. Without a HostResolver, curl resolves names as usual (tools).
//
// send() may be called from any thread or coroutine; the answer is delivered on the caller's
// executor. Destroying the client ends unfinished exchanges with an error.
//
// After the computer's network changes, pooled connections usually lead nowhere, and an exchange on
// one would sit out its whole time limit. dropConnections() closes them all at once: exchanges in
// flight start again on a new connection when their request is `retryable`, and fail at once
// otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/result.h"

namespace vorel::net {

struct HttpSettings {
  std::chrono::milliseconds totalLimit{15000};    // the whole exchange
  std::chrono::milliseconds connectLimit{10000};  // the TCP connect of a new connection
  std::chrono::milliseconds tlsLimit{10000};      // its TLS handshake
  long maxIdleConnections = 4;
  std::chrono::seconds idleLimit{120};
  // Streams one HTTP/2 connection may carry at once (the server's own limit also applies).
  long maxConcurrentStreams = 256;
  // Requests to one origin handed to curl at once; more wait in the engine's queue. 100 is the
  // smallest stream limit HTTP/2 servers should set (RFC 9113 §6.5.2) and the common default.
  long maxStreamsPerOrigin = 100;
  // Requests to one origin that may wait in that queue. While a server stalls, its requests in
  // flight hold their streams until their time limit and every new one joins the queue: a DoH
  // upstream at a few hundred queries/s would queue thousands. Beyond this, a request fails at once,
  // which the DNS proxy answers as it does any failed exchange (through the bootstrap resolvers).
  long maxQueuedPerOrigin = 500;
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bodies longer than this are cut at this length (the rest is not read).
  size_t maxBody = std::numeric_limits<size_t>::max();
  // The same for an answer whose status is not 2xx (an error body needs little).
  size_t maxErrorBody = std::numeric_limits<size_t>::max();
  bool followRedirects = false;
  // Safe to send twice (a DNS query is): when dropConnections() closes the connection it is on,
  // the request is sent again on a new one instead of failing.
  bool retryable = false;
  // Limits of this exchange in place of the client's (zero keeps the client's). The answer limit
  // counts from the moment the exchange has its connection ready: at once on a pooled one, after
  // the handshake on a new one. A check of whether the path works now sets them short, from what
  // the path needed before, so that a dead path is told within a second or two.
  std::chrono::milliseconds totalLimit{0}, connectLimit{0}, tlsLimit{0}, answerLimit{0};
  // On a new connection of its own, never a pooled one, and outside the origin's queue: such a
  // check must not wait behind the exchanges it is asked about, nor on the connection they hold.
  bool freshConnection = false;
  // False: the answer's headers are not kept (a DoH answer needs only its status and body, and
  // keeping a DoH server's five or so headers cost ten allocations an exchange).
  bool keepHeaders = true;
};

struct HttpResponse {
  long status = 0;
  int httpVersion = 0;  // 1 or 2
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;
  // The first header of that name (compared without regard to case), or "".
  std::string header(std::string_view name) const;
};

// A failed exchange, like "Post \"https://dns.vorel.example/v1/…\": <cause>": the method, the URL
// and the underlying failure, which stays reachable as the wrapped error.
class HttpError : public ErrorNode {
 public:
  HttpError(std::string method, std::string url, Error cause);
  const Error& cause() const { return causes().front(); }
};

// The cause of a failed exchange whose connection dropConnections() closed while it was in flight.
const Error& connectionDroppedError();

// The address (an IPv4 literal) to connect to for a host name, and how long it may be used.
struct HostAddress {
  std::string ip;
  std::chrono::seconds ttl{0};
};
using HostResolved = std::function<void(Result<HostAddress>)>;
// Looks a host up without waiting for the answer: calls `done` exactly once, from any thread,
// possibly before returning.
using HostResolver = std::function<void(const std::string& host, HostResolved done)>;

class HttpClient {
 public:
  // The engine on a thread of its own.
  explicit HttpClient(HttpSettings settings = {}, HostResolver resolver = nullptr);
  // The engine on `executor`'s threads (the agent's event loop), on a strand of its own: no thread
  // of its own, and nothing wakes while no exchange is out. The executor's context must outlive
  // the client, or be destroyed with it (the client's work on it then ends in its shutdown).
  HttpClient(asio::any_io_executor executor, HttpSettings settings = {}, HostResolver resolver = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  // Closes every pooled connection, so that the next exchange dials a new one; exchanges in flight
  // start again on a new connection (retryable requests) or fail with connectionDroppedError().
  // Any thread; never waits: the engine thread does the work on its next turn, before it starts any
  // exchange sent after this call.
  void dropConnections();

  // Connections opened so far (each one is a new dial), host lookups started, and the times
  // dropConnections() has taken effect.
  uint64_t connectionsOpened() const;
  uint64_t lookupsStarted() const;
  uint64_t connectionDrops() const;

  struct Outcome {
    Error error;
    HttpResponse response;
  };
  using Completion = asio::any_completion_handler<void(Outcome)>;

 private:
  class Engine;
  struct OwnLoop;
  void submit(HttpRequest request, Completion done);
  std::unique_ptr<OwnLoop> own_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace vorel::net
