/*
 * Answers DNS queries on one port number over UDP and TCP with scripted replies. The constructor
 * binds both transports and spawns a UDP loop and a TCP accept loop, which gives each connection
 * its own coroutine. Each path hands a raw query to answersFor, which logs the question, picks a
 * rule and returns the messages to send in order. The coroutines share ownership of the state, so
 * they may outlive the server object; a mutex guards its rules and log.
 */
#include "net/fake_dns_server.h"

#include "dns/build.h"
#include "dns/message.h"

namespace vorel::net {

FakeDnsServer::FakeDnsServer(asio::io_context& io, const std::string& address, uint16_t wanted)
    : s_(std::make_shared<State>(io)) {
  auto addr = asio::ip::make_address(address);
  // Find a port free for both transports: bind TCP first, then UDP on the same number.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // With port 0 the system picks the TCP port, and the UDP bind below must then get the same
    // number.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(addr, wanted));
    uint16_t port = acceptor.local_endpoint().port();
    boost::system::error_code ec;
    s_->udp.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4());
    s_->udp.bind(asio::ip::udp::endpoint(addr, port), ec);
    if (ec) {
      // Closing lets the next attempt open the UDP socket again; the local acceptor frees its TCP
      // port as it leaves scope.
      s_->udp.close();
      continue;
    }
    s_->tcp = std::move(acceptor);
    port_ = port;
    break;
  }
  asio::co_spawn(io, serveUdp(s_), asio::detached);
  asio::co_spawn(io, acceptTcp(s_), asio::detached);
}

FakeDnsServer::~FakeDnsServer() {
  boost::system::error_code ec;
  // Closing makes the pending receive and accept complete with an error, which ends their loops.
  // TCP connections already accepted run on until a read or write fails.
  s_->udp.close(ec);
  s_->tcp.close(ec);
}

void FakeDnsServer::addRule(Rule rule) {
  std::lock_guard lock(s_->mu);
  // Order matters: the first matching rule wins, so a rule with an empty name hides those added
  // after it.
  s_->rules.push_back(std::move(rule));
}

asio::ip::udp::endpoint FakeDnsServer::udpEndpoint() const { return s_->udp.local_endpoint(); }
asio::ip::tcp::endpoint FakeDnsServer::tcpEndpoint() const { return s_->tcp.local_endpoint(); }

std::vector<FakeDnsServer::Seen> FakeDnsServer::seen() const {
  std::lock_guard lock(s_->mu);
  return s_->seen;
}

std::vector<std::vector<uint8_t>> FakeDnsServer::answersFor(State& s, const std::vector<uint8_t>& query, bool tcp) {
  auto q = dns::Message::parse(query);
  if (!q || q->questionCount() == 0) return {};
  Rule rule;
  {
    std::lock_guard lock(s.mu);
    // Logged before a rule is chosen, so dropped queries are seen too.
    s.seen.push_back({q->questionName(), q->question().type, tcp});
    for (const Rule& r : s.rules) {
      if (r.name.empty() || r.name == q->questionName()) {
        rule = r;
        break;
      }
    }
  }
  dns::ReplyBuilder reply(*q);
  reply.setFlag(dns::flag::kRA, true);
  switch (rule.outcome) {
    case Outcome::kDrop:
      return {};
    case Outcome::kGarbage:
      return {{0xde, 0xad}};
    case Outcome::kNxDomain:
      reply.setRcode(dns::rcode::kNxDomain);
      return {std::move(reply).finish()};
    case Outcome::kServFail:
      reply.setRcode(dns::rcode::kServFail);
      return {std::move(reply).finish()};
    case Outcome::kTruncated:
      if (!tcp) {
        reply.setFlag(dns::flag::kTC, true);
        return {std::move(reply).finish()};
      }
      break;
    default:
      break;
  }
  if (q->question().type == dns::type::kA) reply.addA(rule.ttl, rule.address);
  std::vector<uint8_t> answer = std::move(reply).finish();
  if (rule.outcome == Outcome::kWrongId) {
    std::vector<uint8_t> wrong = answer;
    // The cast wraps the ID, so 65535 becomes 0.
    dns::setMessageId(wrong, static_cast<uint16_t>(q->id() + 1));
    return {wrong, answer};
  }
  return {answer};
}

asio::awaitable<void> FakeDnsServer::serveUdp(std::shared_ptr<State> s) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->udp.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (auto& out : answersFor(*s, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), false)) {
      // The send result is ignored, so one failed reply does not stop the loop.
      co_await s->udp.async_send_to(asio::buffer(out), from, asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> FakeDnsServer::acceptTcp(std::shared_ptr<State> s) {
  for (;;) {
    auto [ec, socket] = co_await s->tcp.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s->tcp.get_executor(), serveTcp(s, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeDnsServer::serveTcp(std::shared_ptr<State> s, asio::ip::tcp::socket socket) {
  for (;;) {
    uint8_t len[2];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The length prefix is big-endian: bytes 1 and 44 give 256 + 44 = 300.
    std::vector<uint8_t> query((size_t{len[0]} << 8) | len[1]);
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (auto& out : answersFor(*s, query, true)) {
      uint8_t prefix[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
      std::array<asio::const_buffer, 2> bufs = {asio::buffer(prefix), asio::buffer(out)};
      std::tie(ec, n) = co_await asio::async_write(socket, bufs, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
}

}  // namespace vorel::net
