#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include "base/testing.h"

#include <functional>
#include "dns/build.h"
#include "net/fake_dns_server.h"
#include "net/fake_http_server.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using net::FakeDnsServer;
using net::FakeHttpServer;

class ProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    resolver_.addRule({.address = {10, 0, 0, 7}});  // "the network's" answers
    doh_ = std::make_unique<FakeHttpServer>(io_, [this](const FakeHttpServer::Request& r) { return dohReply(r); });
  }
  std::shared_ptr<Proxy> makeProxy(Config cfg = {}) {
    if (cfg.Server.empty()) cfg = {.Server = "dns.vorel.example", .UUID = "u-1", .APIKey = "k", .BootstrapResolvers = {{"127.0.0.1"}}};
    auto p = Proxy::NewProxy(cfg, io_.get_executor());
    p->dohURL = "http://127.0.0.1:" + std::to_string(doh_->port()) + "/v1/u-1";
    p->bootstrapPort = resolver_.port();
    p->clock = &clock_;
    return p;
  }

  // The service answers A 192.0.2.42 with a different ID than asked, or the status set for it.
  FakeHttpServer::Reply dohReply(const FakeHttpServer::Request& r) {
    if (dohSilent_) return {.silent = true};
    if (dohStatus_ != 200) return {.status = dohStatus_};
    std::vector<uint8_t> wire(r.body.begin(), r.body.end());
    auto q = dns::Message::parse(wire);
    if (!q) return {.status = 400};
    dns::ReplyBuilder b(*q);
    if (extraRecords_) b.addA(60, {192, 0, 2, 7});
    b.addA(60, sentinelAddress_);
    if (extraRecords_) b.addA(60, {198, 51, 100, 9});
    auto answer = std::move(b).finish();
    dns::setMessageId(answer, 0);
    return {.headers = {{"Content-Type", "application/dns-message"}},
            .body = std::string(answer.begin(), answer.end()),
            .delay = dohDelay_};
  }

  // Runs one query through handle() and returns the answer.
  std::vector<uint8_t> ask(Proxy& p, const char* name, uint16_t type = dns::type::kA, uint16_t id = 0x3131) {
    auto wire = dns::buildQuery(name, type, id).value();
    auto q = dns::Message::parse(wire).value();
    std::optional<std::vector<uint8_t>> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await p.handle(q)); }, asio::detached);
    while (!out && io_.run_one_for(10s) > 0) {
    }
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::vector<uint8_t>{});
  }

  static std::string firstA(const std::vector<uint8_t>& answer) {
    auto m = dns::Message::parse(answer);
    if (!m) return "unparsable";
    for (const auto& r : m->answers()) {
      if (auto a = m->ipv4(r)) return dns::formatIpv4(*a);
    }
    return "rcode " + std::to_string(m->rcode());
  }

  // The health checks' sentinel lookups the service has been sent.
  size_t sentinels() const {
    size_t n = 0;
    for (const auto& r : doh_->requests()) {
      std::vector<uint8_t> wire(r.body.begin(), r.body.end());
      if (dns::Message::parse(wire)->questionName() == "is-vorel.dns.vorel.example.") ++n;
    }
    return n;
  }

  asio::io_context io_;
  FakeDnsServer resolver_{io_};
  std::unique_ptr<FakeHttpServer> doh_;
  int dohStatus_ = 200;
  bool dohSilent_ = false;                 // the service takes requests and never answers
  std::chrono::milliseconds dohDelay_{0};  // the service answers this late
  bool extraRecords_ = false;  // other records around the service's answer
  std::array<uint8_t, 4> sentinelAddress_{192, 0, 2, 42};
  FakeClock clock_{1700000000};
  LogCapture log_;
};

TEST_F(ProxyTest, BypassSuffixes) {
  auto p = makeProxy({.Server = "s", .UUID = "u", .APIKey = "k", .SearchDomains = {{"corp.example"}}});
  struct Case {
    const char* name;
    bool bypassed;
  } cases[] = {
      {"lan.", true},           {"printer.lan.", true},  {"xlan.", false},
      {"nas.home.arpa.", true}, {"home.", true},          {"42.2.0.192.in-addr.arpa.", true},
      {"b.ip6.arpa.", true},    {"www.example.com.", false}, {"git.corp.example.", true},
      {"corp.example.org.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p->isBypassed(c.name), c.bypassed);
  }
}

TEST_F(ProxyTest, SearchDomainsAcceptedUpToEightAndNeverTooBroad) {
  auto list = bypassSuffixesFrom(std::vector<std::string>{" Corp.Example. ", "com", "", "a", "b", "c", "d", "e", "f", "g", "h"});
  std::vector<std::string> want = {"local.", "localdomain.", "internal.", "intranet.", "lan.", "home.", "home.arpa.",
                                   "in-addr.arpa.", "ip6.arpa.", "corp.example.", "a.", "b.", "c.", "d.", "e.", "f.", "g."};
  EXPECT_EQ(list, want);
  EXPECT_EQ(log_.text(),
            "2023/11/14 22:13:20 [proxy] ignoring search domain \"com\" from the network: bypassing it would unfilter every name under .com\n"
            "2023/11/14 22:13:20 [proxy] ignoring search domain \"h\": more than 8 supplied\n");
}

TEST_F(ProxyTest, ForwardsOverDoHWithTheAskersId) {
  auto p = makeProxy();
  auto answer = ask(*p, "www.example.com.", dns::type::kA, 0xabcd);
  EXPECT_EQ(firstA(answer), "192.0.2.42");
  EXPECT_EQ(dns::Message::parse(answer)->id(), 0xabcd);
  auto seen = doh_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/u-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/dns-message");
  EXPECT_EQ(seen[0].header("Accept"), "application/dns-message");
  EXPECT_EQ(seen[0].header("Authorization"), "");
  auto sent = std::vector<uint8_t>(seen[0].body.begin(), seen[0].body.end());
  EXPECT_EQ(dns::Message::parse(sent)->id(), 0xabcd) << "the asker's ID travels to the service";
  EXPECT_EQ(p->queriesTotal(), 1);
  EXPECT_EQ(p->queriesFailedOpen() + p->queriesBypassed() + p->cacheHits(), 0);
  EXPECT_TRUE(resolver_.seen().empty());
}

TEST_F(ProxyTest, RoutingAndCounting) {
  struct Case {
    const char* name;
    const char* query;
    bool paused, failOpen;
    const char* answer;  // 10.0.0.7: the bootstrap resolver; 192.0.2.42: the service
    int64_t bypassed, failedOpen;
  } cases[] = {
      {"bypassed name", "Printer.LAN.", false, false, "10.0.0.7", 1, 0},
      {"reverse name", "7.0.0.10.in-addr.arpa.", false, false, "10.0.0.7", 1, 0},
      {"paused", "www.example.com.", true, false, "10.0.0.7", 0, 0},
      {"failing open", "www.example.com.", false, true, "10.0.0.7", 0, 1},
      {"paused and failing open", "www.example.com.", true, true, "10.0.0.7", 0, 0},
      {"bypass wins over fail-open", "nas.home.arpa.", false, true, "10.0.0.7", 1, 0},
      {"filtered", "www.example.com.", false, false, "192.0.2.42", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makeProxy();
    p->setPaused(c.paused);
    p->setFailOpenForTesting(c.failOpen);
    EXPECT_EQ(firstA(ask(*p, c.query)), c.answer);
    EXPECT_EQ(p->queriesTotal(), 1);
    EXPECT_EQ(p->queriesBypassed(), c.bypassed);
    EXPECT_EQ(p->queriesFailedOpen(), c.failedOpen);
  }
}

TEST_F(ProxyTest, FirefoxsCanaryIsNoSuchNameInEveryStateAndNeverLeaves) {
  struct Case {
    const char* name;
    const char* query;
    bool paused, failOpen;
    const char* answer;
  } cases[] = {
      {"filtering", "use-application-dns.net.", false, false, "rcode 3"},
      {"in capitals", "USE-Application-DNS.net.", false, false, "rcode 3"},
      {"a name under it", "x.use-application-dns.net.", false, false, "rcode 3"},
      {"paused", "use-application-dns.net.", true, false, "rcode 3"},
      {"failing open", "use-application-dns.net.", false, true, "rcode 3"},
      {"a name that only ends in its letters goes to the service", "notuse-application-dns.net.", false, false,
       "192.0.2.42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makeProxy();
    p->setPaused(c.paused);
    p->setFailOpenForTesting(c.failOpen);
    const size_t dohBefore = doh_->requests().size(), resolverBefore = resolver_.seen().size();
    auto answer = ask(*p, c.query, dns::type::kAAAA, 0x4242);
    EXPECT_EQ(firstA(answer), c.answer);
    EXPECT_EQ(dns::Message::parse(answer)->id(), 0x4242);
    EXPECT_EQ(p->queriesTotal(), 1);
    EXPECT_EQ(p->queriesBypassed() + p->queriesFailedOpen() + p->cacheHits(), 0);
    if (std::string_view(c.answer) == "rcode 3") {
      EXPECT_TRUE(dns::Message::parse(answer)->flags() & dns::flag::kAA);
      EXPECT_EQ(doh_->requests().size(), dohBefore) << "the service never sees the canary";
      EXPECT_EQ(resolver_.seen().size(), resolverBefore) << "nor does the network's resolver";
    }
  }
}

TEST_F(ProxyTest, CacheServesRepeatsOnTheDoHPathOnly) {
  auto p = makeProxy();
  EXPECT_EQ(firstA(ask(*p, "www.example.com.", dns::type::kA, 1)), "192.0.2.42");
  auto hit = ask(*p, "WWW.example.com.", dns::type::kA, 2);
  EXPECT_EQ(firstA(hit), "192.0.2.42");
  EXPECT_EQ(dns::Message::parse(hit)->id(), 2);
  EXPECT_EQ(doh_->requests().size(), 1u);
  EXPECT_EQ(p->cacheHits(), 1);
  // The listeners' fast path answers the same hit at once, and counts it the same way.
  auto again = dns::buildQuery("www.example.com.", dns::type::kA, 3).value();
  // It appends to the listener's buffer, after what is already there, and leaves it alone on a miss.
  std::vector<uint8_t> out = {0xaa, 0xbb};
  ASSERT_TRUE(p->answerNow(dns::Message::parse(again).value(), out));
  ASSERT_GT(out.size(), 2u);
  EXPECT_EQ(out[0], 0xaa);
  EXPECT_EQ(out[1], 0xbb);
  std::vector<uint8_t> fast(out.begin() + 2, out.end());
  EXPECT_EQ(dns::Message::parse(fast)->id(), 3);
  EXPECT_EQ(p->cacheHits(), 2);
  auto miss = dns::buildQuery("other.example.com.", dns::type::kA, 4).value();
  EXPECT_FALSE(p->answerNow(dns::Message::parse(miss).value(), out)) << "a miss is left to handle(), uncounted";
  EXPECT_EQ(out.size(), fast.size() + 2);
  EXPECT_EQ(p->queriesTotal(), 3);
  // Paused: the network answers even though the cache holds the name.
  p->setPaused(true);
  EXPECT_EQ(firstA(ask(*p, "www.example.com.")), "10.0.0.7");
  EXPECT_EQ(p->cacheHits(), 2);
  EXPECT_FALSE(p->answerNow(dns::Message::parse(again).value(), out)) << "no fast answers while paused";
  p->setPaused(false);
  // Past the answer's 60 s, and after a clear, the service is asked again.
  clock_.advance(61s);
  ask(*p, "www.example.com.");
  EXPECT_EQ(doh_->requests().size(), 2u);
  p->clearCache();
  ask(*p, "www.example.com.");
  EXPECT_EQ(doh_->requests().size(), 3u);
  EXPECT_EQ(p->queriesTotal(), 6);
}

TEST_F(ProxyTest, FailedDoHFallsBackAndIsRecentForAMinute) {
  dohStatus_ = 403;
  auto p = makeProxy();
  EXPECT_FALSE(p->RecentDoHFailure());
  EXPECT_EQ(firstA(ask(*p, "www.example.com.")), "10.0.0.7");
  EXPECT_EQ(p->queriesFailedOpen(), 1);
  EXPECT_EQ(log_.text(), "2023/11/14 22:13:20 [proxy] DoH forward failed (DoH: HTTP 403) — answering via bootstrap\n");
  clock_.advance(59s);
  EXPECT_TRUE(p->RecentDoHFailure());
  clock_.advance(1s);
  EXPECT_FALSE(p->RecentDoHFailure());
}

TEST_F(ProxyTest, TransportFailureLogsTheUnderlyingError) {
  auto p = makeProxy();
  p->dohURL = "http://127.0.0.1:1/v1/u-1";  // nothing listens there
  EXPECT_EQ(firstA(ask(*p, "www.example.com.")), "10.0.0.7");
  std::string line = log_.text();
  EXPECT_EQ(line.find("Post \""), std::string::npos) << line;
  EXPECT_NE(line.find("[proxy] DoH forward failed (Failed to connect to 127.0.0.1 port 1"), std::string::npos) << line;
}

TEST_F(ProxyTest, BootstrapFallbacks) {
  FakeDnsServer truncating(io_, "127.0.0.3", resolver_.port());
  truncating.addRule({.outcome = FakeDnsServer::Outcome::kTruncated, .address = {10, 9, 9, 9}});
  struct Case {
    const char* name;
    std::vector<std::string> resolvers;
    const char* answer;
  } cases[] = {
      {"no resolvers", {}, "rcode 2"},
      {"all fail", {"127.0.0.2"}, "rcode 2"},                  // nobody listens on 127.0.0.2
      {"next one answers", {"127.0.0.2", "127.0.0.1"}, "10.0.0.7"},
      {"truncated answer retried over TCP", {"127.0.0.3"}, "10.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makeProxy({.Server = "s", .UUID = "u", .APIKey = "k", .BootstrapResolvers = c.resolvers});
    EXPECT_EQ(firstA(ask(*p, "printer.lan.")), c.answer);
  }
  ASSERT_EQ(truncating.seen().size(), 2u);
  EXPECT_FALSE(truncating.seen()[0].tcp);
  EXPECT_TRUE(truncating.seen()[1].tcp);
}

// Runs the proxy (listeners on ephemeral ports) and drives its health loop with kicks.
class HealthLoopTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    p_ = makeProxy();
    p_->listenAddrs = {"127.0.0.1:0"};
    p_->healthEvery = std::chrono::seconds(3600);  // only kicks drive checks here
    p_->recoveryEvery = std::chrono::hours(1);     // nor do recovery checks
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { result_ = co_await p_->Run(stop_); }, asio::detached);
    turnUntil([&] { return p_->Ready().released(); });
  }
  void TearDown() override {
    stop_.release();
    turnUntil([&] { return result_.has_value(); });
    ProxyTest::TearDown();
  }
  void turnUntil(const std::function<bool()>& done) {
    while (!done() && io_.run_one_for(5s) > 0) {
    }
    ASSERT_TRUE(done());
  }
  void kickAndWait() {
    auto done = p_->KickProbeDone();
    turnUntil([&] { return done->released(); });
  }

  std::shared_ptr<Proxy> p_;
  OneShot stop_;
  std::optional<Error> result_;
};

TEST_F(HealthLoopTest, FailsOpenAfterTwoFailedChecksAndResumesAfterTwoGoodOnes) {
  sentinelAddress_ = {192, 0, 2, 43};  // the service answers, but not as itself
  kickAndWait();
  EXPECT_FALSE(p_->FailOpen());
  kickAndWait();
  EXPECT_TRUE(p_->FailOpen());
  EXPECT_EQ(firstA(ask(*p_, "www.example.com.")), "10.0.0.7") << "unfiltered while failing open";
  sentinelAddress_ = {192, 0, 2, 42};
  kickAndWait();
  EXPECT_TRUE(p_->FailOpen());
  kickAndWait();
  EXPECT_FALSE(p_->FailOpen());
  EXPECT_EQ(log_.text(),
            "2023/11/14 22:13:20 [proxy] Vorel unreachable — FAIL OPEN: queries now go to [127.0.0.1] unfiltered "
            "(captive portal or outage; retrying every 1h0m0s)\n"
            "2023/11/14 22:13:20 [proxy] Vorel reachable again — filtering RESUMED\n");
  EXPECT_EQ(sentinels(), 4u);
  EXPECT_FALSE(p_->RecentDoHFailure()) << "sentinel failures are not query failures";
}

TEST_F(HealthLoopTest, TheSentinelAddressAmongOtherRecordsIsASuccess) {
  extraRecords_ = true;
  sentinelAddress_ = {192, 0, 2, 43};  // only other addresses: two failures
  kickAndWait();
  kickAndWait();
  ASSERT_TRUE(p_->FailOpen());
  sentinelAddress_ = {192, 0, 2, 42};  // the sentinel's address between two others
  kickAndWait();
  kickAndWait();
  EXPECT_FALSE(p_->FailOpen());
}

TEST_F(HealthLoopTest, PausedOrDriftedChecksNothingButReleasesKicks) {
  p_->setPaused(true);
  kickAndWait();
  p_->setPaused(false);
  auto drift = std::make_shared<std::atomic<bool>>(true);
  p_->setDriftRef(drift);
  kickAndWait();
  EXPECT_EQ(sentinels(), 0u);
  *drift = false;
  // Two waiters before the loop takes the kick: one check releases both.
  auto a = p_->KickProbeDone();
  auto b = p_->KickProbeDone();
  turnUntil([&] { return a->released() && b->released(); });
  EXPECT_EQ(sentinels(), 1u);
}

TEST_F(HealthLoopTest, WhileBypassedTheHeartbeatStopsButTheProbeGoesOn) {
  int lookups = 0;
  p_->osLookup = [&](std::string, std::chrono::milliseconds) -> asio::awaitable<OsLookupResult> {
    ++lookups;
    co_return std::vector<std::string>{"198.51.100.7"};
  };
  p_->probeGrace = 1ms;
  kickAndWait();
  EXPECT_EQ(sentinels(), 1u);
  EXPECT_EQ(lookups, 2) << "the probe name went elsewhere with the service reachable: the control name too";
  p_->setResolverBypassedForTesting(true);
  kickAndWait();
  EXPECT_EQ(sentinels(), 1u) << "no heartbeat while lookups bypass the agent";
  EXPECT_EQ(lookups, 3) << "without a heartbeat this turn, the probe alone";
  p_->setPaused(true);
  kickAndWait();
  EXPECT_EQ(lookups, 3) << "a paused turn probes nothing";
}

TEST_F(HealthLoopTest, KicksAfterTheLoopEndedAreReleasedAtOnce) {
  stop_.release();
  turnUntil([&] { return result_.has_value(); });
  io_.restart();
  io_.run_for(50ms);  // let the loop see the stop
  EXPECT_TRUE(p_->KickProbeDone()->released());
}

TEST_F(ProxyTest, RunServesFourListenersUntilStopped) {
  auto p = makeProxy();
  p->listenAddrs = {"127.0.0.1:0", "[::1]:0"};
  OneShot stop;
  std::optional<Error> result;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result = co_await p->Run(stop); }, asio::detached);
  while (!p->Ready().released() && io_.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(p->Ready().released());
  stop.release();
  while (!result && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->text();
}

// A free loopback port for both UDP and TCP, released again for the test to bind.
uint16_t freePort(asio::io_context& io) {
  for (;;) {
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = udp.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor tcp(io);
    tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec) tcp.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

TEST_F(ProxyTest, RunReturnsOnlyOnceItsListenersAreClosed) {
  // Whoever runs the next proxy binds the same address the moment this Run returns.
  auto p = makeProxy();
  const uint16_t port = freePort(io_);
  p->listenAddrs = {"127.0.0.1:" + std::to_string(port)};
  OneShot stop;
  std::optional<std::string> rebind;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    Error err = co_await p->Run(stop);
    EXPECT_FALSE(err);
    const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
    boost::system::error_code ec;
    asio::ip::udp::socket udp(io_);
    udp.open(asio::ip::udp::v4(), ec);
    if (!ec) udp.bind(asio::ip::udp::endpoint(loopback, port), ec);
    asio::ip::tcp::acceptor tcp(io_);
    if (!ec) tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp.bind(asio::ip::tcp::endpoint(loopback, port), ec);
    rebind = ec.message();
    if (!ec) rebind = "";
  }, asio::detached);
  while (!p->Ready().released() && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(p->Ready().released());
  stop.release();
  while (!rebind && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(rebind.has_value());
  EXPECT_EQ(*rebind, "");
}

asio::awaitable<void> waitFor(std::shared_ptr<OneShot> tick) { co_await tick->wait(); }

TEST_F(HealthLoopTest, AKickArrivingWithATickIsNeverLost) {
  // The test makes the ticks: the tick's wake and the kick's land together, the tick first.
  auto tick = std::make_shared<OneShot>();
  p_->waitUntil = [&](std::chrono::steady_clock::time_point) { return waitFor(tick); };
  kickAndWait();  // the loop now waits on the test's tick
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto now = std::exchange(tick, std::make_shared<OneShot>());
    now->release();
    auto done = p_->KickProbeDone();
    turnUntil([&] { return done->released(); });
  }
  EXPECT_EQ(sentinels(), 4u);
}

// The watch on the path, with every bound made short: the stall threshold 100 ms, the check's
// limits 300 ms each, the client's own limit 800 ms (which none of these tests may wait out).
class DeadPathTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    Config cfg{.Server = "dns.vorel.example", .UUID = "u-1", .APIKey = "k", .BootstrapResolvers = {{"127.0.0.1"}}};
    p_ = Proxy::NewProxy(cfg, io_.get_executor(),
                         std::make_shared<net::HttpClient>(net::HttpSettings{.totalLimit = 800ms}));
    p_->dohURL = "http://127.0.0.1:" + std::to_string(doh_->port()) + "/v1/u-1";
    p_->bootstrapPort = resolver_.port();
    p_->clock = &clock_;
    p_->listenAddrs = {"127.0.0.1:0"};
    p_->healthEvery = std::chrono::seconds(3600);
    p_->recoveryEvery = 20ms;
    const PathTimes::CheckLimits limits{300ms, 300ms, 300ms};
    p_->setPathTuning({.stallFloor = 100ms, .checkCap = 300ms, .checkFloors = limits, .unknownPath = limits,
                       .recovery = limits});
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { result_ = co_await p_->Run(stop_); }, asio::detached);
    turnUntil([&] { return p_->Ready().released(); });
  }
  void TearDown() override {
    stop_.release();
    turnUntil([&] { return result_.has_value(); });
    // Exchanges given up on still run to their end and hold the proxy until then.
    turnUntil([&] { return p_.use_count() == 1; });
    ProxyTest::TearDown();
  }
  void turnUntil(const std::function<bool()>& done) {
    while (!done() && io_.run_one_for(5s) > 0) {
    }
    ASSERT_TRUE(done());
  }
  // Asks every name at once; the answers' first A records in order.
  std::vector<std::string> askAll(const std::vector<std::string>& names) {
    std::vector<std::vector<uint8_t>> wires;
    for (const auto& n : names) wires.push_back(dns::buildQuery(n, dns::type::kA).value());
    std::vector<std::string> out(names.size());
    size_t left = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      asio::co_spawn(io_, [&, i]() -> asio::awaitable<void> {
        auto q = dns::Message::parse(wires[i]).value();
        out[i] = firstA(co_await p_->handle(q));
        --left;
      }, asio::detached);
    }
    turnUntil([&] { return left == 0; });
    return out;
  }
  size_t count(const std::string& needle) const {
    const std::string text = log_.text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<Proxy> p_;
  OneShot stop_;
  std::optional<Error> result_;
};

TEST_F(DeadPathTest, ADeadPathFailsOpenAtOnceAndOneRecoveryCheckResumes) {
  dohSilent_ = true;
  // Both stall together: one early check for them, and both are answered by the network as soon as
  // it fails, not at the client's limit (whose error would say "timed out after 800ms").
  EXPECT_EQ(askAll({"www.example.com.", "mail.example.com."}), (std::vector<std::string>{"10.0.0.7", "10.0.0.7"}));
  EXPECT_TRUE(p_->FailOpen());
  EXPECT_EQ(count("[proxy] Vorel unreachable — FAIL OPEN: a DoH exchange waited 100ms and an early check over a new "
                  "connection failed after "),
            1u)
      << log_.text();
  EXPECT_EQ(count("(no answer within 300ms); queries now go to [127.0.0.1] unfiltered, checking again every 20ms\n"), 1u)
      << log_.text();
  EXPECT_EQ(count("[proxy] DoH forward failed (the path to the service is dead (no answer after "), 2u) << log_.text();
  EXPECT_EQ(count("timed out"), 0u) << log_.text();
  EXPECT_EQ(firstA(ask(*p_, "later.example.com.")), "10.0.0.7") << "failing open: straight to the network";

  // The recovery checks fail quietly until the service answers; the first that succeeds resumes.
  turnUntil([&] { return sentinels() >= 3; });
  EXPECT_TRUE(p_->FailOpen());
  dohSilent_ = false;
  turnUntil([&] { return !p_->FailOpen(); });
  EXPECT_EQ(count("[proxy] Vorel reachable again — filtering RESUMED (a recovery check over a new connection answered in "),
            1u)
      << log_.text();
  EXPECT_EQ(count("FAIL OPEN"), 1u) << "one line per change";
  EXPECT_EQ(firstA(ask(*p_, "again.example.com.")), "192.0.2.42") << "filtered again";
}

TEST_F(DeadPathTest, ASlowServiceIsCheckedOnceAndKeepsFiltering) {
  dohDelay_ = 200ms;  // past the stall threshold, within the check's answer limit
  EXPECT_EQ(askAll({"a.example.com.", "b.example.com.", "c.example.com.", "d.example.com."}),
            (std::vector<std::string>{"192.0.2.42", "192.0.2.42", "192.0.2.42", "192.0.2.42"}));
  EXPECT_FALSE(p_->FailOpen());
  EXPECT_EQ(sentinels(), 1u) << "one check for one stall";
  EXPECT_EQ(count("[proxy] Vorel slow but answering: a DoH exchange waited 100ms and an early check over a new "
                  "connection answered in "),
            1u)
      << log_.text();
  EXPECT_EQ(count("— still filtering\n"), 1u);
  // Four answers of 200 ms or more are a history: the threshold is now eight times that, and the
  // same slowness is no stall.
  EXPECT_GE(p_->stallThreshold(), 1600ms);
  EXPECT_EQ(askAll({"e.example.com."}), (std::vector<std::string>{"192.0.2.42"}));
  EXPECT_EQ(sentinels(), 1u);
  EXPECT_EQ(p_->queriesFailedOpen(), 0);
}

TEST_F(DeadPathTest, NoEarlyCheckWhilePausedOrBypassed) {
  dohDelay_ = 200ms;
  p_->setResolverBypassedForTesting(true);
  EXPECT_EQ(askAll({"a.example.com."}), (std::vector<std::string>{"192.0.2.42"}));
  EXPECT_EQ(sentinels(), 0u) << "no heartbeat while lookups bypass the agent";
  EXPECT_FALSE(p_->FailOpen());
}

TEST_F(ProxyTest, RunFailsWhenAListenerCannotBind) {
  auto p = makeProxy();
  std::string taken = "127.0.0.1:" + std::to_string(resolver_.port());  // the fake resolver holds it
  p->listenAddrs = {taken, "[::1]:0"};
  OneShot stop;
  std::optional<Error> result;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result = co_await p->Run(stop); }, asio::detached);
  while (!result && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text(), "dns listener: listen udp " + taken + ": " +
                                asio::error::make_error_code(asio::error::address_in_use).message());
  EXPECT_FALSE(p->Ready().released());
  stop.release();
  io_.poll();
}

}  // namespace
}  // namespace vorel
