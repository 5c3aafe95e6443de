#include "status/status_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <tuple>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "local/local_client.h"
#include "service/server_client.h"
#include "status/agent_errors.h"
#include "status/status_server_testing.h"

namespace vorel {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr char kGuard[] = "X-Vorel-Local: 1\r\n";

// A status service on a loopback port chosen by the system, turned by two threads as in the agent.
class StatusServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto listener = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener->local_endpoint().port();
    asio::co_spawn(io_, serveStatus(agent_, listener, stop_, settings_),
                   [this](std::exception_ptr) { served_.release(); });
    work_.emplace(io_.get_executor());
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    stop_.release();
    EXPECT_TRUE(served_.waitFor(10s));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string get(std::string_view target, std::string_view method = "GET") const {
    return fmt::format("{} {} HTTP/1.1\r\n{}\r\n", method, target, host());
  }
  std::string post(std::string_view target, std::string_view body, std::string_view headers = kGuard) const {
    return fmt::format("POST {} HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n{}", target, host(), headers, body.size(),
                       body);
  }
  // One request on a connection of its own.
  RawReply send(std::string raw, bool head = false) { return RawClient(io_, port_).send(std::move(raw), head); }

  StatusServerSettings settings_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread threads_[2];
  uint16_t port_ = 0;
  FakeAgent agent_;
  OneShot stop_, served_;
};

void expectSecurityHeaders(const RawReply& r) {
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}


TEST_F(StatusServerTest, ReadsTheHeaderAsSent) {
  agent_.script([](auto& s) { s.pause = done(true, true); });
  const std::string refused = refusal("forbidden", "missing X-Vorel-Local header");
  struct Case {
    const char* name;
    std::string request;  // "{port}" stands for the listener's port
    unsigned status;
    std::string body;  // "" when not checked
    std::vector<std::string> calls;
  } cases[] = {
      {"its own name", "GET /status.json HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200, "", {}},
      {"another name", "GET / HTTP/1.1\r\nHost: vorel.example:{port}\r\n\r\n", 403, "forbidden\n", {}},
      {"no Host at all", "GET / HTTP/1.0\r\n\r\n", 403, "forbidden\n", {}},
      {"a second Host", "GET / HTTP/1.1\r\nHost: localhost:{port}\r\nHost: vorel.example\r\n\r\n", 403,
       "forbidden\n", {}},
      {"the guard header present but empty",
       "POST /pause HTTP/1.1\r\nHost: localhost:{port}\r\nX-Vorel-Local:\r\nContent-Length: 0\r\n\r\n", 403,
       refused, {}},
      {"the guard header in other letters",
       "POST /pause HTTP/1.1\r\nHost: localhost:{port}\r\nx-vorel-local: 1\r\nContent-Length: 0\r\n\r\n", 200,
       "{\"paused\":true,\"reported\":true}\n", {"Pause(0)"}},
      {"a method that is no HTTP verb", "BREW / HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 405, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.request;
    if (auto at = raw.find("{port}"); at != std::string::npos) raw.replace(at, 6, std::to_string(port_));
    RawReply r = send(raw);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    expectSecurityHeaders(r);
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(StatusServerTest, StatusJSONAndItsHead) {
  agent_.script([&](auto& s) {
    s.status = Status{.Paired = true,
                      .Protected = true,
                      .Server = "dns.vorel.example",
                      .UptimeSecs = 61,
                      .Queries = 7,
                      .Blocked7d = 3,
                      .Blocked7dKnown = true};
  });
  const std::string want =
      R"({"paired":true,"protected":true,"paused":false,"fail_open":false,"dns_drifted":false,)"
      R"("server":"dns.vorel.example","uptime_seconds":61,"queries_since_start":7,"bypassed_since_start":0,)"
      R"("failed_open_since_start":0,"cache_hits_since_start":0,"blocked_7d":3,"blocked_7d_known":true})"
      "\n";
  // Both on one connection: an answer to HEAD without its body must leave the next one readable.
  RawClient c(io_, port_);
  RawReply head = c.send(get("/status.json", "HEAD"), /*head=*/true);
  RawReply full = c.send(get("/status.json?t=1"));
  for (const RawReply* r : {&head, &full}) {
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(want.size()));
    expectSecurityHeaders(*r);
  }
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(full.body, want);
}

TEST_F(StatusServerTest, RefusesWithoutTheGuardBeforeReadingTheBody) {
  // The body announced never comes: the refusal must not wait for it.
  RawClient c(io_, port_);
  RawReply r = c.send(fmt::format("POST /pair HTTP/1.1\r\n{}Content-Length: 100000\r\n\r\n", host()));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, refusal("forbidden", "missing X-Vorel-Local header"));
  EXPECT_EQ(r.header("Connection"), "close");  // the unread body leaves the connection unusable
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(StatusServerTest, LetsAWaitingClientSendItsBody) {
  agent_.script([](auto& s) { s.pause = done(true, true); });
  RawClient c(io_, port_);
  const std::string body = R"({"minutes": 60})";
  RawReply goOn = c.send(fmt::format("POST /pause HTTP/1.1\r\n{}{}Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                     host(), kGuard, body.size()));
  EXPECT_EQ(goOn.status, 100u);
  RawReply r = c.send(body);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"paused\":true,\"reported\":true}\n");
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{"Pause(60)"});
}

TEST_F(StatusServerTest, RefusesABodyCutOffBeforeItsEnd) {
  // What came is a whole object, but the client announced more and stopped sending.
  for (auto [target, body, refused] : {std::tuple{"/pause", R"({"minutes": 15})", kPauseBadJSON},
                                       std::tuple{"/pair", R"({"code":"ab12-cd34"})", kPairBadJSON}}) {
    SCOPED_TRACE(target);
    RawClient c(io_, port_);
    RawReply r = c.sendThenEnd(fmt::format("POST {} HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n{}", target, host(),
                                           kGuard, std::string_view(body).size() + 10, body));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, refused);
    EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
  }
}

TEST_F(StatusServerTest, ReadsBodiesUpToTheirLimits) {
  agent_.script([](auto& s) {
    s.pause = done(true, true);
    s.pair = PairResult{.Categories = 5};
    s.pairError = Error();
  });
  struct Case {
    const char* name;
    std::string target, body;
    unsigned status;
    std::vector<std::string> calls;
  } cases[] = {
      {"a pause body of exactly 256 bytes", "/pause", R"({"minutes": 15})" + std::string(256 - 15, ' '), 200,
       {"Pause(15)"}},
      {"a pause body of 257 bytes", "/pause", R"({"minutes": 15})" + std::string(257 - 15, ' '), 400, {}},
      {"a pair body past its limit after the object", "/pair", R"({"code":"ab12-cd34"})" + std::string(70000, ' '),
       200, {"Pair(ab12-cd34, )"}},
      {"a pair object that does not end within the limit", "/pair",
       R"({"code":"ab12-cd34","pad":")" + std::string(1100, 'a') + "\"}", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(io_, port_);
    RawReply r = client.send(post(c.target, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(agent_.takeCalls(), c.calls);
    // A body read to its end leaves the connection open for the next request; one that was not
    // cannot carry another.
    const bool whole = c.body.size() <= (c.target == "/pair" ? 1024u : 256u);
    EXPECT_EQ(r.header("Connection"), whole ? "" : "close");
    if (whole) {
      EXPECT_EQ(client.send(get("/status.json")).status, 200u);
    } else {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST_F(StatusServerTest, TakesABodySentInChunks) {
  agent_.script([](auto& s) { s.pause = done(true, true); });
  RawClient c(io_, port_);
  RawReply r = c.send(fmt::format("POST /pause HTTP/1.1\r\n{}{}Transfer-Encoding: chunked\r\n\r\n"
                                  "5;part=1\r\n{{\"min\r\n"
                                  "a\r\nutes\": 15}}\r\n"
                                  "0\r\nX-Checksum: none\r\n\r\n",
                                  host(), kGuard));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{"Pause(15)"});
  EXPECT_EQ(c.send(get("/status.json")).status, 200u);  // read to its end: the connection goes on
}

// A chunked body whose framing never ends, or never gives way to the body: the server must drop
// the connection after holding a bounded amount of it, not take in all the client cares to send.
TEST_F(StatusServerTest, DropsChunkFramingThatGoesOnAndOn) {
  constexpr size_t kPiece = 65536, kMostSent = 32 << 20;
  std::string extendedChunk = "1;" + std::string(kPiece - 8, 'e') + "\r\nx\r\n";
  struct Case {
    const char* name;
    const char* target;
    std::string start, piece;  // `piece` is sent again and again after `start`
  } cases[] = {
      {"a size line whose extension never ends", "/pause", "1;ext=", std::string(kPiece, 'e')},
      {"a trailer that never ends", "/pause", "0\r\nX-Pad: ", std::string(kPiece, 't')},
      // Each chunk brings one byte of the body: the pair's limit would take a thousand of them.
      {"an extension on every chunk", "/pair", "", extendedChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(io_, port_);
    boost::system::error_code ec = client.tryWrite(fmt::format(
        "POST {} HTTP/1.1\r\n{}{}Transfer-Encoding: chunked\r\n\r\n{}", c.target, host(), kGuard, c.start));
    size_t sent = 0;
    for (; !ec && sent < kMostSent; sent += c.piece.size()) ec = client.tryWrite(c.piece);
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        << "still taken in after " << sent << " bytes: " << ec.message();
    EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
  }
  EXPECT_EQ(send(get("/status.json")).status, 200u);
}

TEST_F(StatusServerTest, ServesLocalClient) {
  const Status status{.Paired = true, .TimedPause = true, .Server = "dns.vorel.example", .UptimeSecs = 5};
  agent_.script([&](auto& s) {
    s.status = status;
    s.pause = failed(notPairedError());
    s.pair = PairResult{.Categories = 3};
    s.pairError = Error();
  });
  LocalClient client("http://127.0.0.1:" + std::to_string(port_), newLocalHttpClient());

  auto got = runOn(io_, client.Status());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, status);

  auto paired = runOn(io_, client.Pair("  ab12-cd34 ", ""));
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->Categories, 3);

  auto paused = runOn(io_, client.PauseFor(15));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(), "Pair with your phone or tablet first.");
  ASSERT_NE(paused.error().as<LocalError>(), nullptr);
  EXPECT_EQ(paused.error().as<LocalError>()->Reason, "not_paired");
  // An administrator's token travels in its own header, for the agent to judge.
  ASSERT_TRUE(runOn(io_, client.Pair("ab12-cd34", "dns.elsewhere.example", "t0ken")));
  EXPECT_EQ(agent_.takeCalls(), (std::vector<std::string>{"Pair(ab12-cd34, )", "Pause(15)",
                                                          "Pair(ab12-cd34, dns.elsewhere.example, admin t0ken)"}));
}

TEST_F(StatusServerTest, StopEndsEveryConnectionAtOnce) {
  LogCapture log;
  OneShot hold;
  agent_.script([&](auto& s) { s.holdPair = &hold; });
  RawClient idle(io_, port_);
  EXPECT_EQ(idle.send(get("/status.json")).status, 200u);
  RawClient pairing(io_, port_);
  pairing.write(post("/pair", R"({"code":"ab12-cd34"})"));
  ASSERT_TRUE(agent_.pairEntered.waitFor(5s));
  // A pairing that waits on the service holds up no one else.
  EXPECT_EQ(send(get("/status.json")).status, 200u);

  stop_.release();
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(pairing.closedByServer());
  // The handler still waits on the agent, and the service with it: the agent stays in use.
  EXPECT_FALSE(served_.released());
  hold.release();
  EXPECT_TRUE(served_.waitFor(5s));
  boost::system::error_code ec;
  tcp::socket late(io_);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(log.text(), "");  // a stop is the normal end
}

TEST(StatusServerEnd, AnAbnormalEndIsLogged) {
  LogCapture log;
  asio::io_context io;
  FakeAgent agent;
  OneShot stop;
  auto unopened = std::make_shared<tcp::acceptor>(io);
  bool ended = false;
  asio::co_spawn(io, serveStatus(agent, unopened, stop), [&](std::exception_ptr) { ended = true; });
  io.run_for(5s);
  EXPECT_TRUE(ended);
  const std::string why = boost::system::error_code(asio::error::bad_descriptor).message();
  EXPECT_EQ(log.text(), "2023/11/14 22:13:20 [status] serve: listener: " + why + "\n");
}

TEST(StatusServerEnd, OnlyTheStopSignalEndsServing) {
  using namespace asio::experimental::awaitable_operators;
  LogCapture log;
  asio::io_context io;
  FakeAgent agent;
  OneShot stop, giveUp;
  auto listener = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The losing side of || is cancelled: the server must not take that for a stop.
        auto serving = serveStatus(agent, listener, stop);
        auto caller = giveUp.wait();
        co_await (std::move(serving) || std::move(caller));
      },
      [&](std::exception_ptr) { ended = true; });
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  settle();
  giveUp.release();
  settle();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(listener->is_open());
  stop.release();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(log.text(), "");
}

class StatusServerFewConnectionsTest : public StatusServerTest {
 protected:
  void SetUp() override {
    settings_.maxConnections = 3;
    settings_.headerWait = 60s;  // a connection idle here is closed only to make room
    StatusServerTest::SetUp();
  }
};

TEST_F(StatusServerFewConnectionsTest, ClosesTheConnectionIdleTheLongestToServeANewOne) {
  OneShot hold;
  agent_.script([&](auto& s) { s.holdPair = &hold; });
  // The oldest connection is in a request, waiting on the agent; two more wait for their next.
  RawClient pairing(io_, port_);
  pairing.write(post("/pair", R"({"code":"ab12-cd34"})"));
  const bool entered = agent_.pairEntered.waitFor(5s);
  RawClient first(io_, port_), second(io_, port_);
  EXPECT_EQ(first.send(get("/status.json")).status, 200u);
  EXPECT_EQ(second.send(get("/status.json")).status, 200u);

  EXPECT_EQ(send(get("/status.json")).status, 200u);
  EXPECT_TRUE(first.closedByServer());
  EXPECT_EQ(second.send(get("/status.json")).status, 200u);
  hold.release();
  ASSERT_TRUE(entered);
  EXPECT_EQ(pairing.read().status, 200u);
}

class StatusServerShortWaitTest : public StatusServerTest {
 protected:
  void SetUp() override {
    settings_.headerWait = 200ms;
    StatusServerTest::SetUp();
  }
};

TEST_F(StatusServerShortWaitTest, ClosesConnectionsWhoseHeaderIsSlow) {
  RawClient slow(io_, port_);
  RawClient idle(io_, port_);
  EXPECT_EQ(idle.send(get("/status.json")).status, 200u);
  // Half a header, then nothing; and a kept connection that sends no further request.
  slow.write("GET /status.json HTTP/1.1\r\nHost: ");
  EXPECT_TRUE(slow.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
}

}  // namespace
}  // namespace vorel
