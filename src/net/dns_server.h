// The DNS server: one listener (UDP or TCP) on one address, calling a handler for every accepted
// query, concurrently. Each query is a coroutine on the listener's strand; no thread per query.
//
// Messages are screened before the handler sees them: shorter than a header or with QR set →
// dropped without a reply; an opcode other than QUERY or NOTIFY → a header-only NOTIMP; a question
// count other than 1, more than 1 answer or authority record, more than 2 additional records, or a
// body that does not parse → a header-only FORMERR with the same ID. Answers are written whole,
// over UDP as over TCP (never cut to the asker's advertised size).
//
// UDP: every datagram that has arrived is taken in one wake. On Linux the socket has a thread of
// its own (udp_loop.h) that takes them a batch at a time (recvmmsg), answers the ready ones (the
// fast handler, rejections) inline and sends them together (sendmmsg); the fast handler therefore
// runs on that thread, concurrently with the strand. Elsewhere the socket is served on the strand,
// one system call per datagram. An answer the socket's buffer cannot take waits for it.
//
// TCP: two-byte length prefixes, any number of queries per connection, pipelined: every complete
// query that has arrived is taken in one pass, ready answers are queued at once in the order asked,
// the others whenever their handler finishes (so out of order), and queued answers are written
// without waiting for earlier writes. A connection holds at most `maxTcpPending` queries in its
// handler and about `maxTcpQueuedBytes` of unwritten answers; past either it reads nothing more
// until they drain. A connection may sit idle for `tcpIdleLimit` between queries, must deliver a
// started message within `tcpReadLimit`, and must take each write within `tcpReadLimit`; at most
// `maxTcpConnections` are served at once, further ones are closed. When the client stops sending
// (end of stream), the queries it sent are still answered before the connection closes; an answer
// too long for the two-byte prefix closes it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "dns/message.h"

namespace vorel::net {

class UdpBatch;

enum class Screening { kAccept, kDrop, kNotImp, kFormErr };

// The screening of a raw message; for kNotImp and kFormErr, `reply` gets the answer to send, and
// for kAccept `parsed` (when given) the message.
Screening screenQuery(std::span<const uint8_t> wire, std::vector<uint8_t>* reply,
                      std::optional<dns::Message>* parsed = nullptr);

struct DnsServerSettings {
  std::chrono::milliseconds tcpIdleLimit{10000};
  std::chrono::milliseconds tcpReadLimit{5000};
  int maxTcpConnections = 256;
  int maxTcpPending = 32;
  size_t maxTcpQueuedBytes = 64 * 1024;
  // Room for queries that arrive while the listener is busy (a burst of answers after an outage,
  // a computer short of CPU): beyond the system's default (208 KiB on Linux, 256 small queries),
  // the kernel drops them unseen. The system may cap it (net.core.rmem_max on Linux).
  int udpReceiveBuffer = 1024 * 1024;
};

class DnsServer {
 public:
  enum class Transport { kUdp, kTcp };
  // The answer to send, or an empty vector for none.
  using Handler = std::function<asio::awaitable<std::vector<uint8_t>>(const dns::Message& query)>;
  // Appends an answer that is ready at once (a cache hit) to `out` and returns true, or returns
  // false with `out` as it was to have `Handler` take the query. Runs inline on the listener's
  // strand (a Linux UDP listener's own thread), so it must not wait on anything and must be safe
  // beside the handler; it spares the common case a coroutine, a copy of the query and a buffer of
  // its own.
  using FastHandler = std::function<bool(const dns::Message& query, std::vector<uint8_t>& out)>;

  DnsServer(asio::any_io_executor executor, std::string address, Transport transport, Handler handler,
            DnsServerSettings settings = {}, FastHandler fast = nullptr);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Binds the address ("127.0.0.1:53", "[::1]:53"); "listen udp 127.0.0.1:53: <reason>" on failure.
  Error listen();
  // Serves until shutdown() (no error) or until the socket fails (its error).
  asio::awaitable<Error> serve();
  // Closes the listener and every TCP connection; in-flight queries finish without replying. The
  // closes run on the sockets' strands, so they may still be pending when this returns.
  void shutdown();
  // Completes once shutdown()'s closes have all run: from then on the address can be bound again.
  asio::awaitable<void> closed();

  const std::string& address() const { return address_; }
  // The bound port (useful when the address asked for port 0).
  uint16_t port() const;

 private:
  struct State;
  static asio::awaitable<Error> serveUdp(std::shared_ptr<State> s);
  static asio::awaitable<Error> serveTcp(std::shared_ptr<State> s);
  static asio::awaitable<void> answerUdp(std::shared_ptr<State> s, std::vector<uint8_t> query,
                                         asio::ip::udp::endpoint from);
  // Linux: screens a batch of datagrams on the socket's own thread, answers the ready ones into
  // the batch and hands the others to handler coroutines on the strand.
  static void answerBatch(State& s, UdpBatch& batch);
  // Elsewhere: screens one datagram and answers it, at once or through a handler coroutine.
  static void receivedUdp(const std::shared_ptr<State>& s, std::span<const uint8_t> wire,
                          const asio::ip::udp::endpoint& from);
  // Sends a ready UDP answer without waiting, unless the socket's buffer is full.
  static void sendNow(State& s, std::span<const uint8_t> answer, const asio::ip::udp::endpoint& to);
  struct Connection;
  static asio::awaitable<void> serveConnection(std::shared_ptr<State> s, asio::ip::tcp::socket socket);
  // One query of a connection through the handler; its answer is queued when it comes.
  static asio::awaitable<void> answerLater(std::shared_ptr<Connection> c, std::vector<uint8_t> query);

  std::string address_;
  std::shared_ptr<State> s_;
};

}  // namespace vorel::net
