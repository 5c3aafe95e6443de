#include "net/dns_client.h"

#include <memory>

#include "base/text.h"
#include "dns/message.h"
#include "dns/name.h"

namespace vorel::net {
namespace {

using namespace asio::experimental::awaitable_operators;
// Errors come back as values, not exceptions. This matters to the || operator, which takes an
// exception as a failure and goes on waiting for the other side: with a tuple, a refused receive
// ends the race at once.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const asio::ip::address& addr, uint16_t port) {
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(port)
                      : addr.to_string() + ":" + std::to_string(port);
}

Error timedOut(const std::string& where, std::chrono::nanoseconds limit) {
  Error base = dnsTimeoutError();
  return wrapf(base, "dns exchange with {}: {} after {}", where, base, formatDuration(limit));
}

Error failed(const std::string& where, const char* step, const boost::system::error_code& ec) {
  return errorf("dns exchange with {}: {}: {}", where, step, ec.message());
}

// Where a UDP answer is read, one per thread, at the largest datagram size. Every query DoH does not
// answer (all of them while the service is out) and every bypassed name is an exchange here; when
// each held a zeroed 64 KiB buffer of its own while it waited, 200 exchanges waiting on a slow
// resolver held 14 MB of heap (1.1 MB now), a peak glibc keeps resident once freed. An exchange
// now waits for the socket to be readable and keeps only the answer, at its size.
std::span<uint8_t> datagramBuffer() {
  constexpr size_t kMaxDatagram = 65535;
  thread_local const std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  return {buf.get(), kMaxDatagram};
}

}  // namespace

Error dnsTimeoutError() {
  static const Error e = fixedError("timed out");
  return e;
}

bool isAnswerTo(std::span<const uint8_t> query, std::span<const uint8_t> answer) {
  auto q = dns::Message::parse(query);
  auto a = dns::Message::parse(answer);
  if (!q || !a || !a->qr() || a->id() != q->id()) return false;
  // A query without a question can only be matched by an answer without one.
  if (q->questionCount() == 0) return a->questionCount() == 0;
  if (a->questionCount() == 0) return a->rcode() != dns::rcode::kNoError;
  return a->question().type == q->question().type && a->question().klass == q->question().klass &&
         dns::sameNameIgnoringCase(query, q->question().nameOffset, answer, a->question().nameOffset);
}

asio::awaitable<Result<std::vector<uint8_t>>> udpExchange(asio::ip::udp::endpoint server,
                                                          std::vector<uint8_t> query,
                                                          std::chrono::nanoseconds limit) {
  const std::string where = endpointText(server.address(), server.port());
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  // Connecting a UDP socket makes the kernel deliver only the server's datagrams and report its
  // port-unreachable answers as errors.
  if (!ec) socket.connect(server, ec);
  // The receive below must not wait: it only takes a datagram the socket has said is there.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return failed(where, "connect", ec);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);

  auto [sendEc, sent] = co_await socket.async_send(asio::buffer(query), kAsTuple);
  if (sendEc) co_return failed(where, "send", sendEc);
  (void)sent;

  bool sawMismatch = false;
  for (;;) {
    auto r = co_await (socket.async_wait(asio::socket_base::wait_read, kAsTuple) || timer.async_wait(kAsTuple));
    if (r.index() == 1) {
      if (sawMismatch) co_return errorf("dns exchange with {}: no matching answer before {}", where, formatDuration(limit));
      co_return timedOut(where, limit);
    }
    if (auto [waitEc] = std::get<0>(r); waitEc) co_return failed(where, "receive", waitEc);
    // Read, checked and copied out before the next wait, so the thread's buffer is never shared
    // between two exchanges.
    std::span<uint8_t> buf = datagramBuffer();
    boost::system::error_code recvEc;
    const size_t n = socket.receive(asio::buffer(buf.data(), buf.size()), 0, recvEc);
    if (recvEc == asio::error::would_block || recvEc == asio::error::try_again) continue;
    if (recvEc) co_return failed(where, "receive", recvEc);
    std::span<const uint8_t> answer(buf.data(), n);
    if (isAnswerTo(query, answer)) co_return std::vector<uint8_t>(answer.begin(), answer.end());
    sawMismatch = true;
  }
}

asio::awaitable<Result<std::vector<uint8_t>>> tcpExchange(asio::ip::tcp::endpoint server,
                                                          std::vector<uint8_t> query,
                                                          std::chrono::nanoseconds limit) {
  const std::string where = endpointText(server.address(), server.port());
  // The two-byte length prefix cannot state more than this.
  if (query.size() > 65535) co_return errorf("dns exchange with {}: query too long", where);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);

  auto connected = co_await (socket.async_connect(server, kAsTuple) || timer.async_wait(kAsTuple));
  if (connected.index() == 1) co_return timedOut(where, limit);
  if (auto [ec] = std::get<0>(connected); ec) co_return failed(where, "connect", ec);

  // High byte first: a 300-byte query is prefixed with 1, 44.
  uint8_t prefix[2] = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  // Prefix and query go out as one gathered write, without being copied together. Both stay alive
  // in the coroutine frame until it completes.
  std::array<asio::const_buffer, 2> out = {asio::buffer(prefix), asio::buffer(query)};
  auto wrote = co_await (asio::async_write(socket, out, kAsTuple) || timer.async_wait(kAsTuple));
  if (wrote.index() == 1) co_return timedOut(where, limit);
  if (auto [ec, n] = std::get<0>(wrote); ec) co_return failed(where, "send", ec);

  // A server may send other messages first (it should not, but some do): read until ours.
  for (;;) {
    uint8_t lengthBytes[2];
    auto gotLength = co_await (asio::async_read(socket, asio::buffer(lengthBytes), kAsTuple) || timer.async_wait(kAsTuple));
    if (gotLength.index() == 1) co_return timedOut(where, limit);
    if (auto [ec, n] = std::get<0>(gotLength); ec) co_return failed(where, "receive", ec);
    // The prefix 1, 44 gives (1 << 8) | 44 = 300, and async_read then waits for exactly that many
    // bytes.
    std::vector<uint8_t> answer((size_t{lengthBytes[0]} << 8) | lengthBytes[1]);
    auto gotBody = co_await (asio::async_read(socket, asio::buffer(answer), kAsTuple) || timer.async_wait(kAsTuple));
    if (gotBody.index() == 1) co_return timedOut(where, limit);
    if (auto [ec, n] = std::get<0>(gotBody); ec) co_return failed(where, "receive", ec);
    // A message that is not ours has been read whole, so the next round starts at a length prefix
    // again.
    if (isAnswerTo(query, answer)) co_return answer;
  }
}

}  // namespace vorel::net
