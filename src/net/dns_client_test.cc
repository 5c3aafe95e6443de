/*
 * Runs the plain-DNS client against servers on the local machine and checks both what it accepts
 * and how it fails. Each exchange test builds a query, drives the coroutine on an `io_context` of
 * its own, and inspects the `Result`, so no state passes between tests. Most of them script the
 * peer with `FakeDnsServer` rules; the test of concurrent exchanges runs its own responder on a
 * raw socket. The last test calls the matching rule directly, without a network.
 */
#include "net/dns_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "dns/build.h"
#include "dns/message.h"
#include "net/fake_dns_server.h"
#include "net/run_to_end.h"

namespace vorel::net {
namespace {

using namespace std::chrono_literals;
using Outcome = FakeDnsServer::Outcome;

// The default ID is the one the tests look for in answers. `value()` needs a name that can be
// encoded.
std::vector<uint8_t> query(const char* name, uint16_t id = 0x4242) {
  return dns::buildQuery(name, dns::type::kA, id).value();
}

TEST(DnsClient, UdpOutcomes) {
  struct Case {
    const char* name;
    Outcome outcome;
    const char* error;  // nullptr: an answer with rcode below
    uint8_t rcode;
  } cases[] = {
      {"ok.test.", Outcome::kAnswer, nullptr, dns::rcode::kNoError},
      {"nx.test.", Outcome::kNxDomain, nullptr, dns::rcode::kNxDomain},
      {"wrongid.test.", Outcome::kWrongId, nullptr, dns::rcode::kNoError},
      {"trunc.test.", Outcome::kTruncated, nullptr, dns::rcode::kNoError},
      {"drop.test.", Outcome::kDrop, "timed out after 100ms", 0},
      {"garbage.test.", Outcome::kGarbage, "no matching answer before 100ms", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeDnsServer server(io);
    server.addRule({.name = c.name, .outcome = c.outcome});
    auto q = query(c.name);
    // The limit is short because the two failing cases use all of it.
    auto r = runToEnd(io, udpExchange(server.udpEndpoint(), q, 100ms));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    auto m = dns::Message::parse(*r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id(), 0x4242);
    EXPECT_EQ(m->rcode(), c.rcode);
    // A truncated answer counts as a success with TC left set: the UDP exchange does not retry
    // over TCP itself.
    EXPECT_EQ(m->tc(), c.outcome == Outcome::kTruncated);
  }
}

TEST(DnsClient, TimeoutKeepsItsIdentity) {
  asio::io_context io;
  FakeDnsServer server(io);
  server.addRule({.outcome = Outcome::kDrop});
  auto r = runToEnd(io, udpExchange(server.udpEndpoint(), query("a.test."), 20ms));
  ASSERT_FALSE(r);
  // Compares the error's identity, so callers can tell a timeout from other failures without
  // searching its text.
  EXPECT_TRUE(r.error().is(dnsTimeoutError()));
}

TEST(DnsClient, NobodyListening) {
  asio::io_context io;
  asio::ip::udp::endpoint closed;
  {
    FakeDnsServer gone(io);  // reserve a port, then free it
    closed = gone.udpEndpoint();
  }
  // The limit is far longer than a refusal takes, so an exchange that ignored the refusal would
  // end in the timeout error and fail the check below.
  auto udp = runToEnd(io, udpExchange(closed, query("a.test."), 2s));
  ASSERT_FALSE(udp);
  EXPECT_FALSE(udp.error().is(dnsTimeoutError())) << "refused at once, not after the limit";
  auto tcp = runToEnd(io, tcpExchange(asio::ip::tcp::endpoint(closed.address(), closed.port()), query("a.test."), 2s));
  ASSERT_FALSE(tcp);
  EXPECT_NE(tcp.error().text().find("connect"), std::string::npos) << tcp.error().text();
}

// Exchanges waiting at once on one thread, answered in the opposite order, up to the largest
// datagram IPv4 carries: each gets its own answer, whole.
TEST(DnsClient, UdpAnswersWholeAndEachItsOwn) {
  constexpr size_t kSizes[] = {40, 4096, 65507};  // the answer's size in bytes, about
  asio::io_context io;
  asio::ip::udp::socket responder(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::vector<uint8_t>> sent(std::size(kSizes));
  auto respond = [&]() -> asio::awaitable<void> {
    std::vector<std::pair<std::vector<uint8_t>, asio::ip::udp::endpoint>> asked;
    std::vector<uint8_t> buf(512);
    // No answer goes out until all the queries are in, so the exchanges are sure to overlap.
    while (asked.size() < std::size(kSizes)) {
      asio::ip::udp::endpoint from;
      size_t n = co_await responder.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      asked.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + n), from);
    }
    for (size_t i = asked.size(); i-- > 0;) {
      auto q = dns::Message::parse(asked[i].first);
      if (!q) co_return;  // the exchange then fails below
      // The query's ID doubles as the index into `kSizes`, `sent` and `got`, so arrival order does
      // not matter.
      const size_t which = q->id();
      dns::ReplyBuilder reply(*q);
      // 16 bytes a record: its name a pointer to the question's.
      const size_t fixed = asked[i].first.size();
      // Adds records while the next still fits. With a 24-byte query, 40 allows one (24 + 16 = 40)
      // and 4096 allows 254 (4088 bytes). The counter passes 255 for the largest size, so it is
      // spread over two address bytes and each record stays distinct.
      for (size_t k = 0; fixed + 16 * (k + 1) <= kSizes[which]; ++k) {
        reply.addA(60, {10, uint8_t(which), uint8_t(k >> 8), uint8_t(k)});
      }
      // Stored outside the loop: the bytes must outlive the asynchronous send and are compared at
      // the end.
      sent[which] = std::move(reply).finish();
      co_await responder.async_send_to(asio::buffer(sent[which]), asked[i].second, asio::use_awaitable);
    }
  };
  asio::co_spawn(io, respond(), asio::detached);
  std::vector<std::optional<Result<std::vector<uint8_t>>>> got(std::size(kSizes));
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    // `i` is captured by value because the coroutine still needs it after the loop has moved on.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      got[i].emplace(co_await udpExchange(responder.local_endpoint(), query("q.test.", uint16_t(i)), 5s));
    }, asio::detached);
  }
  // Longer than the exchanges' own 5s limit, so a lost answer shows up as a timeout error, not as
  // an unfinished exchange.
  io.run_for(10s);
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    SCOPED_TRACE(kSizes[i]);
    ASSERT_TRUE(got[i].has_value()) << "the exchange never finished";
    ASSERT_TRUE(*got[i]) << got[i]->error().text();
    // Guards the test itself: an answer with room for another record would not exercise the
    // intended size.
    EXPECT_GT(sent[i].size() + 16, kSizes[i]);
    EXPECT_EQ(**got[i], sent[i]);
  }
}

TEST(DnsClient, TcpGivesTheFullAnswer) {
  asio::io_context io;
  FakeDnsServer server(io);
  server.addRule({.name = "big.test.", .outcome = Outcome::kTruncated, .address = {198, 51, 100, 7}});
  auto r = runToEnd(io, tcpExchange(server.tcpEndpoint(), query("big.test."), 1s));
  ASSERT_TRUE(r) << r.error().text();
  auto m = dns::Message::parse(*r);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->tc());
  ASSERT_EQ(m->answers().size(), 1u);
  EXPECT_EQ(dns::formatIpv4(*m->ipv4(m->answers()[0])), "198.51.100.7");
  ASSERT_EQ(server.seen().size(), 1u);
  // The single query seen came over TCP, so no UDP attempt preceded it.
  EXPECT_TRUE(server.seen()[0].tcp);
}

TEST(DnsClient, IsAnswerTo) {
  auto q = query("Mixed.Test.");
  auto answerFor = [](const std::vector<uint8_t>& wire) {
    auto m = dns::Message::parse(wire);
    return dns::replySkeleton(*m);
  };
  std::vector<uint8_t> good = answerFor(q);
  EXPECT_TRUE(isAnswerTo(q, good));
  std::vector<uint8_t> lower = answerFor(query("mixed.test."));
  EXPECT_TRUE(isAnswerTo(q, lower)) << "names compare without regard to case";
  EXPECT_FALSE(isAnswerTo(q, answerFor(query("other.test."))));
  // Only the ID differs here, by one bit.
  EXPECT_FALSE(isAnswerTo(q, answerFor(query("Mixed.Test.", 0x4243))));
  EXPECT_FALSE(isAnswerTo(q, q)) << "QR clear: a query, not an answer";
  EXPECT_TRUE(isAnswerTo(q, dns::formErrReply(0x4242))) << "a refusal may drop the question";
  // Without a question, only a non-zero rcode makes the answer acceptable.
  EXPECT_FALSE(isAnswerTo(q, dns::headerOnlyReply(0x4242, 0, dns::rcode::kNoError)));
}

}  // namespace
}  // namespace vorel::net
