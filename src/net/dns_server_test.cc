#include "net/dns_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "base/oneshot.h"
#include "dns/build.h"
#include "dns/testdata.h"
#include "net/dns_client.h"
#include "net/run_to_end.h"

namespace vorel::net {
namespace {

using namespace std::chrono_literals;
using dns::testdata::fromHex;

TEST(DnsServer, Screening) {
  struct Case {
    const char* name;
    std::string hex;
    Screening want;
    std::string reply;  // hex of the reply, when there is one
  } cases[] = {
      {"query", "0102 0100 0001 0000 0000 0000 01 61 00 0001 0001", Screening::kAccept, ""},
      {"notify", "0102 2000 0001 0000 0000 0000 01 61 00 0006 0001", Screening::kAccept, ""},
      {"too short", "0102 0100 0001", Screening::kDrop, ""},
      {"a response", "0102 8100 0001 0000 0000 0000 01 61 00 0001 0001", Screening::kDrop, ""},
      {"update", "0102 2800 0001 0000 0000 0000 01 61 00 0006 0001", Screening::kNotImp, "0102 a804 0000 0000 0000 0000"},
      {"no question", "0102 0100 0000 0000 0000 0000", Screening::kFormErr, "0102 8001 0000 0000 0000 0000"},
      {"two questions", "0102 0100 0002 0000 0000 0000 01 61 00 0001 0001 01 62 00 0001 0001", Screening::kFormErr,
       "0102 8001 0000 0000 0000 0000"},
      {"two answers", "0102 0100 0001 0002 0000 0000 01 61 00 0001 0001", Screening::kFormErr,
       "0102 8001 0000 0000 0000 0000"},
      {"three additional", "0102 0100 0001 0000 0000 0003 01 61 00 0001 0001", Screening::kFormErr,
       "0102 8001 0000 0000 0000 0000"},
      {"body cut short", "0102 0100 0001 0000 0000 0000 05 61", Screening::kFormErr, "0102 8001 0000 0000 0000 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> reply;
    EXPECT_EQ(screenQuery(fromHex(c.hex), &reply), c.want);
    EXPECT_EQ(reply, fromHex(c.reply));
  }
}

// A server on an ephemeral loopback port whose handler answers with one A record per query, after
// an optional gate opens.
struct Harness {
  asio::io_context io;
  DnsServer::Transport transport;
  DnsServer server;
  Error served;
  bool finished = false;
  explicit Harness(DnsServer::Transport t, DnsServer::Handler h, DnsServerSettings st = {},
                   DnsServer::FastHandler fast = nullptr)
      : transport(t), server(io.get_executor(), "127.0.0.1:0", t, std::move(h), st, std::move(fast)) {
    EXPECT_FALSE(server.listen());
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      served = co_await server.serve();
      finished = true;
    }, asio::detached);
  }
  // One exchange with the server over its own transport.
  Result<std::vector<uint8_t>> ask(std::vector<uint8_t> query) {
    auto addr = asio::ip::make_address("127.0.0.1");
    if (transport == DnsServer::Transport::kUdp) {
      return runToEnd(io, udpExchange(asio::ip::udp::endpoint(addr, server.port()), std::move(query), 2s));
    }
    return runToEnd(io, tcpExchange(asio::ip::tcp::endpoint(addr, server.port()), std::move(query), 2s));
  }
};

asio::awaitable<std::vector<uint8_t>> answerWithA(const dns::Message& q) {
  dns::ReplyBuilder b(q);
  b.addA(60, {192, 0, 2, 42});
  co_return std::move(b).finish();
}

// The ready answerer of the tests: fast.test. answered at once, anything else left to the handler.
bool answerFastTestAtOnce(const dns::Message& q, std::vector<uint8_t>& out) {
  if (q.questionName() != "fast.test.") return false;
  dns::ReplyBuilder b(q);
  b.addA(60, {198, 51, 100, 9});
  std::vector<uint8_t> answer = std::move(b).finish();
  out.insert(out.end(), answer.begin(), answer.end());
  return true;
}

TEST(DnsServer, UdpAndTcpAnswerWholeAndKeepTheId) {
  // 40 records make an answer well past 512 bytes: written whole over UDP too.
  auto big = [](const dns::Message& q) -> asio::awaitable<std::vector<uint8_t>> {
    dns::ReplyBuilder b(q);
    for (uint8_t i = 0; i < 40; ++i) b.addAAAA(60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, i});
    co_return std::move(b).finish();
  };
  for (auto transport : {DnsServer::Transport::kUdp, DnsServer::Transport::kTcp}) {
    Harness h(transport, big);
    auto q = dns::buildQuery("big.test.", dns::type::kAAAA, 0x7777).value();
    Result<std::vector<uint8_t>> r = h.ask(q);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GT(r->size(), 512u);
    auto m = dns::Message::parse(*r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id(), 0x7777);
    EXPECT_EQ(m->answers().size(), 40u);
    EXPECT_FALSE(m->tc());
  }
}

TEST(DnsServer, ReadyAnswersSkipTheHandler) {
  int handled = 0;
  auto slow = [&](const dns::Message& q) -> asio::awaitable<std::vector<uint8_t>> {
    ++handled;
    co_return co_await answerWithA(q);
  };
  for (auto transport : {DnsServer::Transport::kUdp, DnsServer::Transport::kTcp}) {
    handled = 0;
    Harness h(transport, slow, {}, answerFastTestAtOnce);
    for (const char* name : {"fast.test.", "slow.test."}) {
      auto q = dns::buildQuery(name, dns::type::kA).value();
      auto r = h.ask(q);
      ASSERT_TRUE(r) << r.error().text();
      auto m = dns::Message::parse(*r);
      EXPECT_EQ(dns::formatIpv4(*m->ipv4(m->answers()[0])), std::string(name) == "fast.test." ? "198.51.100.9" : "192.0.2.42");
    }
    EXPECT_EQ(handled, 1) << "only the query without a ready answer reached the handler";
  }
}

TEST(DnsServer, QueriesAreHandledConcurrently) {
  // Each handler waits until all of them are in flight at once; handling them one by one would
  // never get there and the exchanges would time out.
  constexpr int kQueries = 16;
  int inFlight = 0;
  OneShot allIn;
  auto gated = [&](const dns::Message& q) -> asio::awaitable<std::vector<uint8_t>> {
    if (++inFlight == kQueries) allIn.release();
    co_await allIn.wait();
    co_return co_await answerWithA(q);
  };
  Harness h(DnsServer::Transport::kUdp, gated);
  auto ep = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), h.server.port());
  int answered = 0;
  for (int i = 0; i < kQueries; ++i) {
    asio::co_spawn(h.io, [&, i]() -> asio::awaitable<void> {
      auto q = dns::buildQuery("n" + std::to_string(i) + ".test.", dns::type::kA).value();
      if (co_await udpExchange(ep, std::move(q), 3s)) ++answered;
    }, asio::detached);
  }
  while (answered < kQueries && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_EQ(answered, kQueries);
}

TEST(DnsServer, RejectedMessagesGetHeaderOnlyReplies) {
  const auto twoQuestions = fromHex("0a0b 0100 0002 0000 0000 0000 01 61 00 0001 0001 01 62 00 0001 0001");
  const auto update = fromHex("0a0c 2800 0001 0000 0000 0000 01 61 00 0006 0001");
  for (auto transport : {DnsServer::Transport::kUdp, DnsServer::Transport::kTcp}) {
    SCOPED_TRACE(transport == DnsServer::Transport::kUdp ? "udp" : "tcp");
    Harness h(transport, answerWithA);
    auto formerr = h.ask(twoQuestions);
    ASSERT_TRUE(formerr) << formerr.error().text();
    EXPECT_EQ(*formerr, fromHex("0a0b 8001 0000 0000 0000 0000"));
    auto notimp = h.ask(update);
    ASSERT_TRUE(notimp) << notimp.error().text();
    EXPECT_EQ(*notimp, fromHex("0a0c a804 0000 0000 0000 0000"));
  }
}

TEST(DnsServer, ListenFailsWhenTheAddressIsTaken) {
  // Over TCP too, where the listener asks to bind again over connections of its last run: that must
  // not let a second listener, which asks the same, take the address (Windows would, for the option
  // Linux uses).
  for (auto [transport, proto] : {std::pair{DnsServer::Transport::kUdp, "udp"}, {DnsServer::Transport::kTcp, "tcp"}}) {
    SCOPED_TRACE(proto);
    asio::io_context io;
    DnsServer first(io.get_executor(), "127.0.0.1:0", transport, answerWithA);
    ASSERT_FALSE(first.listen());
    std::string taken = "127.0.0.1:" + std::to_string(first.port());
    DnsServer second(io.get_executor(), taken, transport, answerWithA);
    Error err = second.listen();
    ASSERT_TRUE(err);
    // The system's own text for the error ("Address already in use" on Linux; Windows words it its own way).
    EXPECT_EQ(err.text(), fmt::format("listen {} {}: {}", proto, taken,
                                      asio::error::make_error_code(asio::error::address_in_use).message()));
  }
}

TEST(DnsServer, IdleTcpConnectionsAreClosedAndShutdownEndsServe) {
  Harness h(DnsServer::Transport::kTcp, answerWithA, {.tcpIdleLimit = 50ms});
  asio::ip::tcp::socket client(h.io);
  client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), h.server.port()));
  bool closed = false;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    char byte;
    auto [ec, n] = co_await client.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    closed = ec == asio::error::eof;
  }, asio::detached);
  while (!closed && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(closed) << "the server hung up on the idle connection";
  h.server.shutdown();
  while (!h.finished && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(h.finished);
  EXPECT_FALSE(h.served) << h.served.text();
}

asio::ip::tcp::socket connectTo(Harness& h) {
  asio::ip::tcp::socket client(h.io);
  client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), h.server.port()));
  client.set_option(asio::ip::tcp::no_delay(true));
  return client;
}

// Reads what the server sends until it hangs up or `enough` says so (it sees all read so far).
std::vector<uint8_t> readFrom(Harness& h, asio::ip::tcp::socket& client,
                              const std::function<bool(const std::vector<uint8_t>&)>& enough, bool* hungUp = nullptr) {
  std::vector<uint8_t> got;
  bool done = false;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    while (!enough(got)) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        if (hungUp) *hungUp = true;
        break;
      }
    }
    done = true;
  }, asio::detached);
  h.io.restart();
  while (!done && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(done);
  return got;
}

// Writes to a new TCP connection in the pieces given, then reads as readFrom() does.
std::vector<uint8_t> tcpConversation(Harness& h, const std::vector<std::vector<uint8_t>>& pieces,
                                     const std::function<bool(const std::vector<uint8_t>&)>& enough,
                                     bool* hungUp = nullptr) {
  asio::ip::tcp::socket client = connectTo(h);
  bool written = false;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    for (const auto& piece : pieces) {
      co_await asio::async_write(client, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      asio::steady_timer pause(h.io, 5ms);  // separate segments, not one
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    written = true;
  }, asio::detached);
  while (!written && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(written);
  return readFrom(h, client, enough, hungUp);
}

std::vector<uint8_t> framed(uint16_t id, const char* name) {
  auto q = dns::buildQuery(name, dns::type::kA, id).value();
  std::vector<uint8_t> out = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  return out;
}

// The IDs of the length-prefixed answers in a TCP byte stream, in order.
std::vector<uint16_t> answerIds(const std::vector<uint8_t>& stream) {
  std::vector<uint16_t> ids;
  for (size_t at = 0; at + 2 <= stream.size();) {
    size_t length = (size_t{stream[at]} << 8) | stream[at + 1];
    if (at + 2 + length > stream.size()) break;
    std::vector<uint8_t> message(stream.begin() + at + 2, stream.begin() + at + 2 + length);
    ids.push_back(dns::Message::parse(message)->id());
    at += 2 + length;
  }
  return ids;
}

// A ready answer for "hit.test." (192.0.2.1); every other name goes to the handler.
bool hitOnly(const dns::Message& q, std::vector<uint8_t>& out) {
  if (q.questionName() != "hit.test.") return false;
  dns::ReplyBuilder b(q);
  b.addA(60, {192, 0, 2, 1});
  std::vector<uint8_t> answer = std::move(b).finish();
  out.insert(out.end(), answer.begin(), answer.end());
  return true;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> pieces) {
  std::vector<uint8_t> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A handler that holds every query until `gate` opens, counting those it holds in `held`.
DnsServer::Handler heldUntil(OneShot& gate, int* held = nullptr) {
  return [&gate, held](const dns::Message& q) -> asio::awaitable<std::vector<uint8_t>> {
    if (held) ++*held;
    co_await gate.wait();
    co_return co_await answerWithA(q);
  };
}

TEST(DnsServer, TcpQueriesAnsweredOnceHoweverTheyArrive) {
  // Ready answers and handler answers mixed, several queries per segment and one query split over
  // segments: each is answered exactly once.
  Harness h(DnsServer::Transport::kTcp, answerWithA, {}, hitOnly);
  std::vector<uint8_t> three = joined({framed(1, "hit.test."), framed(2, "miss.test."), framed(3, "hit.test.")});
  std::vector<uint8_t> split = framed(4, "miss.test.");
  std::vector<std::vector<uint8_t>> pieces = {three, {split[0]}, {split.begin() + 1, split.begin() + 7},
                                              {split.begin() + 7, split.end()}};
  auto stream = tcpConversation(h, pieces, [](const auto& got) { return answerIds(got).size() >= 4; });
  std::vector<uint16_t> ids = answerIds(stream);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST(DnsServer, ASlowTcpQueryHoldsBackNoLaterAnswer) {
  // The first query waits in the handler; the two hits behind it are answered meanwhile, and the
  // client's end of stream after its last query still gets the slow answer before the close.
  OneShot gate;
  Harness h(DnsServer::Transport::kTcp, heldUntil(gate), {}, hitOnly);
  asio::ip::tcp::socket client = connectTo(h);
  asio::write(client, asio::buffer(joined({framed(1, "slow.test."), framed(2, "hit.test."), framed(3, "hit.test.")})));
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto first = readFrom(h, client, [](const auto& got) { return answerIds(got).size() >= 2; });
  EXPECT_EQ(answerIds(first), (std::vector<uint16_t>{2, 3})) << "the hits were answered while the slow query waited";
  gate.release();
  bool hungUp = false;
  auto rest = readFrom(h, client, [](const auto&) { return false; }, &hungUp);
  EXPECT_TRUE(hungUp);
  EXPECT_EQ(answerIds(rest), (std::vector<uint16_t>{1}));
}

// Turns the loop until nothing has happened for a while: the server has done all it will do.
void runUntilQuiet(asio::io_context& io) {
  io.restart();
  while (io.run_one_for(200ms) > 0) {
  }
  io.restart();
}

// Over either bound a connection reads no further until its answers drain, and then goes on.
TEST(DnsServer, ATcpConnectionOverItsBoundsReadsNoMoreUntilItDrains) {
  // Two queries at most in the handler: of five sent at once, three stay unread until the gate
  // lets the first ones finish.
  {
    OneShot gate;
    int handled = 0;
    Harness h(DnsServer::Transport::kTcp, heldUntil(gate, &handled), {.maxTcpPending = 2});
    asio::ip::tcp::socket client = connectTo(h);
    std::vector<uint8_t> queries;
    for (uint16_t id = 1; id <= 5; ++id) {
      auto one = framed(id, "slow.test.");
      queries.insert(queries.end(), one.begin(), one.end());
    }
    asio::write(client, asio::buffer(queries));
    runUntilQuiet(h.io);
    EXPECT_EQ(handled, 2);
    gate.release();
    auto got = readFrom(h, client, [](const auto& stream) { return answerIds(stream).size() >= 5; });
    std::vector<uint16_t> ids = answerIds(got);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  }
  // Answers of 32 KiB to a client that reads nothing: far fewer than the 500 asked are made
  // (the socket's buffers and the queue's 64 KiB take a few), and all come once it reads.
  {
    constexpr size_t kAnswer = 32 * 1024;
    constexpr int kQueries = 500;
    int made = 0;
    auto big = [&](const dns::Message&, std::vector<uint8_t>& out) {
      ++made;
      out.resize(out.size() + kAnswer, 0x5a);
      return true;
    };
    Harness h(DnsServer::Transport::kTcp, answerWithA, {}, big);
    asio::ip::tcp::socket client = connectTo(h);
    std::vector<uint8_t> queries;
    const auto one = framed(7, "big.test.");
    for (int i = 0; i < kQueries; ++i) queries.insert(queries.end(), one.begin(), one.end());
    asio::write(client, asio::buffer(queries));
    runUntilQuiet(h.io);
    EXPECT_LT(made, kQueries / 2);
    auto got = readFrom(h, client, [&](const auto& stream) { return stream.size() >= kQueries * (kAnswer + 2); });
    EXPECT_EQ(got.size(), kQueries * (kAnswer + 2));
    EXPECT_EQ(made, kQueries);
  }
}

TEST(DnsServer, AStalledTcpMessageIsCutOffAtTheReadLimit) {
  Harness h(DnsServer::Transport::kTcp, answerWithA, {.tcpIdleLimit = 10s, .tcpReadLimit = 50ms});
  std::vector<uint8_t> query = framed(9, "slow.test.");
  query.resize(query.size() - 3);  // the rest never comes
  bool hungUp = false;
  auto stream = tcpConversation(h, {query}, [](const auto& got) { return !got.empty(); }, &hungUp);
  EXPECT_TRUE(hungUp) << "closed long before the 10 s idle limit";
  EXPECT_TRUE(stream.empty());
}

// Connections that are all waiting in the backlog when the server first runs, accepted on two
// threads: only the limit's worth are kept, the others are closed at once.
TEST(DnsServer, NoMoreThanTheLimitOfTcpConnectionsAreServedAtOnce) {
  constexpr int kLimit = 4, kClients = 40;
  Harness h(DnsServer::Transport::kTcp, answerWithA, {.tcpIdleLimit = 10s, .maxTcpConnections = kLimit});
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connectTo(h));
  std::thread other([&] { h.io.run_for(300ms); });
  h.io.run_for(300ms);
  other.join();
  int held = 0, shed = 0;
  for (auto& c : clients) {
    c.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    c.read_some(asio::buffer(&byte, 1), ec);
    if (ec == asio::error::would_block) {
      ++held;
    } else if (ec == asio::error::eof) {
      ++shed;
    }
  }
  EXPECT_EQ(held, kLimit);
  EXPECT_EQ(shed, kClients - kLimit);
  h.server.shutdown();
  h.io.restart();
  while (!h.finished && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(h.finished);
}

// Queries that arrive together are taken in one wake (one batch on Linux): messages to drop or
// reject among them cost the good ones nothing, and each asker gets its own answer, ready ones at
// once and the handler's when it comes.
TEST(DnsServer, AUdpBatchWithBadMessagesAmongGoodOnesAnswersEachAsItShould) {
  Harness h(DnsServer::Transport::kUdp, answerWithA, {}, answerFastTestAtOnce);
  const std::vector<uint8_t> sent[] = {
      dns::buildQuery("fast.test.", dns::type::kA, 1).value(),
      fromHex("0002 0100 0001"),                                                     // too short: dropped
      fromHex("0003 0100 0002 0000 0000 0000 01 61 00 0001 0001 01 62 00 0001 0001"),  // FORMERR
      dns::buildQuery("slow.test.", dns::type::kA, 4).value(),
      fromHex("0005 8100 0001 0000 0000 0000 01 61 00 0001 0001"),  // a response: dropped
      fromHex("0006 2800 0001 0000 0000 0000 01 61 00 0006 0001"),  // UPDATE: NOTIMP
      fromHex("0007 0100 0001 0000 0000 0000 05 61"),               // cut short: FORMERR
      dns::buildQuery("fast.test.", dns::type::kA, 8).value(),
  };
  // Two askers, each sending its share before the server reads any.
  asio::ip::udp::socket one(h.io, asio::ip::udp::v4()), two(h.io, asio::ip::udp::v4());
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), h.server.port());
  for (size_t i = 0; i < std::size(sent); ++i) (i % 2 ? two : one).send_to(asio::buffer(sent[i]), server);
  one.non_blocking(true);
  two.non_blocking(true);
  std::map<uint16_t, std::pair<int, std::vector<uint8_t>>> got;  // by ID: the asker, the answer
  std::array<uint8_t, 512> buf;
  auto receiveFor = [&](std::chrono::milliseconds wait) {
    h.io.restart();
    h.io.run_for(wait);
    for (int asker : {0, 1}) {
      boost::system::error_code ec;
      for (size_t n; (n = (asker ? two : one).receive(asio::buffer(buf), 0, ec)) > 0 && !ec;) {
        got[dns::readU16(buf.data())] = {asker, std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
      }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 6 && std::chrono::steady_clock::now() < deadline) receiveFor(10ms);
  receiveFor(50ms);  // time for anything that should not come, and it is read if it came
  ASSERT_EQ(got.size(), 6u);
  auto address = [](const std::vector<uint8_t>& answer) {
    auto m = dns::Message::parse(answer);
    return m && !m->answers().empty() ? dns::formatIpv4(*m->ipv4(m->answers()[0])) : std::string("none");
  };
  EXPECT_EQ(got[1].first, 0);
  EXPECT_EQ(address(got[1].second), "198.51.100.9");
  EXPECT_EQ(got[3].first, 0);
  EXPECT_EQ(got[3].second, fromHex("0003 8001 0000 0000 0000 0000"));
  EXPECT_EQ(got[4].first, 1);
  EXPECT_EQ(address(got[4].second), "192.0.2.42") << "the handler's answer";
  EXPECT_EQ(got[6].first, 1);
  EXPECT_EQ(got[6].second, fromHex("0006 a804 0000 0000 0000 0000"));
  EXPECT_EQ(got[7].first, 0);
  EXPECT_EQ(got[7].second, fromHex("0007 8001 0000 0000 0000 0000"));
  EXPECT_EQ(got[8].first, 1);
  EXPECT_EQ(address(got[8].second), "198.51.100.9");
  EXPECT_FALSE(got.contains(2) || got.contains(5)) << "dropped messages get no reply";
}

// A burst that arrives while the listener is busy waits in the socket's buffer instead of being
// dropped by the kernel: 1,500 queries are sent before the server reads any, and all are answered.
TEST(DnsServer, AUdpBurstWhileTheListenerIsBusyIsKeptForIt) {
  constexpr int kBurst = 1500;
  DnsServerSettings settings;
  int64_t cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  if (cap < settings.udpReceiveBuffer) GTEST_SKIP() << "this system caps socket buffers at " << cap << " bytes";
  Harness h(DnsServer::Transport::kUdp, answerWithA, settings);
  asio::ip::udp::socket client(h.io, asio::ip::udp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
  client.non_blocking(true);
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), h.server.port());
  for (int i = 0; i < kBurst; ++i) {
    client.send_to(asio::buffer(dns::buildQuery("burst.test.", dns::type::kA, static_cast<uint16_t>(i)).value()),
                   server);
  }
  int answered = 0;
  std::array<uint8_t, 512> buf;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answered < kBurst && std::chrono::steady_clock::now() < deadline) {
    h.io.restart();
    h.io.run_for(10ms);
    boost::system::error_code ec;
    while (client.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++answered;
  }
  EXPECT_EQ(answered, kBurst);
}

}  // namespace
}  // namespace vorel::net
