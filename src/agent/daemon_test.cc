#include "agent/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "agent/daemon_fixture.h"

#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "dns/build.h"
#include "net/address.h"
#include "net/fake_http_server.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;


TEST_F(DaemonTest, TurningTheLoopGivesUpAtItsLimitWithAMessage) {
  // A timer that re-arms itself keeps the loop busy for ever, as a regression in a pause test would.
  asio::steady_timer ticking(io_);
  bool stop = false;
  std::function<void()> arm = [&] {
    ticking.expires_after(10ms);
    ticking.async_wait([&](boost::system::error_code) {
      if (!stop) arm();
    });
  };
  arm();
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    turnUntil([] { return false; }, 1s);
  }
  stop = true;
  io_.run_for(50ms);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(failures.GetTestPartResult(0).message(), testing::HasSubstr("not reached within 1 s"));
}

TEST_F(DaemonTest, UnpairedWithoutStatusPortHasNothingToDo) {
  auto d = makeDaemon();
  start(*d, std::nullopt, /*withListener=*/false);
  turnUntil([&] { return result_.has_value(); });
  EXPECT_EQ(result_->text(), "not paired and the status port is unavailable — nothing to do");
  EXPECT_EQ(handBacks_, 0);
}

// The status port held by another program (an agent still stopping, or anyone at all): the daemon
// says so once, keeps trying, serves the port as soon as it is free, and never gives up unpaired.
TEST_F(DaemonTest, ATakenStatusPortIsTriedAgainUntilItIsFree) {
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(holder->local_endpoint().port());
  auto d = makeDaemon();
  d->statusAddress = address;
  d->statusBindEvery = 20ms;
  int served = 0;
  d->onServing = [&] { ++served; };
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    result_ = co_await d->run(std::nullopt, nullptr, *callerStop_, /*bindStatus=*/true);
  }, asio::detached);
  io_.restart();
  io_.run_for(100ms);
  EXPECT_FALSE(result_.has_value());
  // The system's reason sits in the brackets (wine words it otherwise).
  const std::string refused = std::string(kLogStamp) + "[status] can't listen on " + address + " (";
  const std::string retrying =
      ") — trying again every 20ms; until then the tray, the status page and `voreld pair` can't reach this agent\n";
  EXPECT_NE(log_.text().find(refused), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find(retrying), std::string::npos) << log_.text();
  EXPECT_EQ(served, 0) << "unpaired, the status port is all it serves";

  holder.reset();
  turnUntil([&] { return log_.text().find("[status] listening on " + address + " now\n") != std::string::npos; });
  EXPECT_EQ(log_.text().find(refused), log_.text().rfind(refused));  // said once
  turnUntil([&] { return served == 1; });
  asio::ip::tcp::socket client(io_);
  boost::system::error_code ec;
  client.connect(*net::parseTcpEndpoint(address), ec);
  EXPECT_FALSE(ec) << ec.message();
  client.close();
  stopAndWait();
  EXPECT_FALSE(*result_) << result_->text();
}

// Started paired, the agent serves once its DNS listeners answer and the status port is bound; a
// status port another program holds delays that only for servingStatusWait, since DNS is served.
TEST_F(DaemonTest, ServingIsAnnouncedOnceTheListenersAnswer) {
  auto d = makeDaemon();
  int served = 0;
  d->onServing = [&] {
    ++served;
    EXPECT_TRUE(d->currentProxy()->Ready().released());
  };
  startPaired(*d);
  turnUntil([&] { return served == 1; });

  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto taken = makeDaemon();
  taken->statusAddress = "127.0.0.1:" + std::to_string(holder->local_endpoint().port());
  taken->servingStatusWait = 50ms;
  int servedTaken = 0;
  taken->onServing = [&] { ++servedTaken; };
  std::optional<Error> takenResult;
  OneShot takenStop;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    takenResult = co_await taken->run(kPaired, nullptr, takenStop, /*bindStatus=*/true);
  }, asio::detached);
  turnUntil([&] { return servedTaken == 1; });
  EXPECT_NE(log_.text().find("[status] can't listen on " + taken->statusAddress), std::string::npos);
  takenStop.release();
  turnUntil([&] { return takenResult.has_value(); });
  stopAndWait();
  EXPECT_EQ(served, 1);
  EXPECT_EQ(servedTaken, 1);
}

TEST_F(DaemonTest, StopDecisions) {
  struct Case {
    const char* name;
    bool paired;
    int cause;
    bool uninstalling;
    std::string wantLog;
    int handBacks;
  } cases[] = {
      {"unpaired stop", false, kStopCausePlain, false,
       std::string(kLogStamp) + "[agent] not paired — waiting for a code from the phone at http://127.0.0.1:8453\n" + kLogStamp +
           "[agent] stopped while unpaired — nothing to report\n" + kLogStamp +
           "[agent] handing system DNS back: a requested stop that may never be followed by a start\n",
       1},
      {"paired stop", true, kStopCausePlain, false,
       std::string(kLogStamp) + "[agent] system stop/shutdown — no partner signal (by design)\n" + kLogStamp +
           "[agent] handing system DNS back: a requested stop that may never be followed by a start\n",
       1},
      {"shutdown", true, kStopCauseShutdown, false,
       std::string(kLogStamp) + "[agent] system stop/shutdown — no partner signal (by design)\n" + kLogStamp +
           "[agent] leaving system DNS pointed here: the OS is shutting down and the service starts again at boot\n",
       0},
      {"uninstall", true, kStopCausePlain, true,
       std::string(kLogStamp) + "[agent] uninstall in progress — the uninstall command owns the partner signal\n" + kLogStamp +
           "[agent] leaving system DNS pointed here: uninstall in progress — that path owns the DNS restore\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    handBacks_ = 0;
    result_.reset();
    callerStop_ = std::make_unique<OneShot>();
    auto d = makeDaemon();
    start(*d, c.paired ? std::optional<Config>(kPaired) : std::nullopt);
    if (c.paired) {
      turnUntil([&] { return d->currentProxy() && d->currentProxy()->Ready().released(); });
    }
    if (c.uninstalling) {
      ASSERT_FALSE(writeFile(d->uninstallPath, "1"));
    }
    stopCause().store(c.cause);
    stopAndWait();
    EXPECT_FALSE(*result_) << result_->text();
    EXPECT_EQ(log_.text(), c.wantLog);
    EXPECT_EQ(handBacks_, c.handBacks);
  }
}

TEST_F(DaemonTest, ProxyFailureEndsTheDaemonAndHandsDnsBack) {
  asio::ip::udp::socket holder(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  listenAddrs_ = {taken};
  auto d = makeDaemon();
  int served = 0;
  d->onServing = [&] { ++served; };
  start(*d, kPaired);
  turnUntil([&] { return result_.has_value(); });
  EXPECT_EQ(served, 0) << "a daemon whose DNS listeners never bound never served";
  EXPECT_EQ(result_->text(), "dns listener: listen udp " + taken + ": " +
                                 asio::error::make_error_code(asio::error::address_in_use).message());
  EXPECT_EQ(log_.text(), std::string(kLogStamp) +
                             "[agent] daemon exiting WITHOUT a stop request (startup failure or crash) — no partner "
                             "signal, ever, on this path\n" +
                             kLogStamp + "[agent] handing system DNS back: the DNS listeners are gone, so nothing here answers queries\n");
  EXPECT_EQ(handBacks_, 1);
}

TEST_F(DaemonTest, StartsPausedFromTheMarker) {
  struct Case {
    const char* content;
    bool owed;
    std::string line;
  } cases[] = {
      {"unreported", true, "[agent] starting PAUSED, and the partner was never told — retrying every minute"},
      {"reported", false, "[agent] starting PAUSED (marker from an earlier pause) — resume from the tray or `voreld resume`"},
      {"unreported\n", false, "[agent] starting PAUSED (marker from an earlier pause) — resume from the tray or `voreld resume`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    log_.clear();
    auto d = makeDaemon();
    ASSERT_FALSE(writeFile(d->pausedPath, c.content));
    ASSERT_FALSE(writeFile(dir_.file("pause-owed"), "x"));
    d->attach(kPaired, nullptr);
    auto p = d->currentProxy();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Paused());
    EXPECT_EQ(d->pauseUnreported(), c.owed);
    EXPECT_EQ(log_.text(), std::string(kLogStamp) + c.line + "\n" + kLogStamp +
                               "[agent] removed a leftover offline-pause record; filtering as normal\n");
    EXPECT_FALSE(fileExists(dir_.file("pause-owed")));
    d->closeStop();
    io_.run_for(200ms);
  }
}

TEST_F(DaemonTest, WhatInstallsBrowserPoliciesDidIsLoggedAndShownOnThePage) {
  struct Case {
    const char* name;
    const char* record;  // nullptr: never installed
    bool unmanaged;
    std::string log;
  } cases[] = {
      {"never installed", nullptr, false, ""},
      {"every browser set", R"({"entries": [], "set": ["Chromium", "Firefox"], "not_set": []})", false,
       "[agent] browsers' own DNS-over-HTTPS is off by policy: Chromium, Firefox\n"},
      {"one left", R"({"entries": [], "set": ["Chromium"], "not_set": ["Firefox: policies.json is not a JSON object"]})",
       true,
       "[agent] browsers' own DNS-over-HTTPS is off by policy: Chromium\n" + std::string(kLogStamp) +
           "[agent] a browser's own DNS-over-HTTPS could not be turned off — Firefox: policies.json is not a JSON "
           "object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto d = makeDaemon();
    if (c.record) {
      ASSERT_FALSE(writeFile(d->browserPolicyPath, c.record));
    }
    d->attach(kPaired, nullptr);
    EXPECT_EQ(d->status().BrowsersUnmanaged, c.unmanaged);
    EXPECT_EQ(log_.text(), c.log.empty() ? "" : kLogStamp + c.log);
    d->closeStop();
    io_.run_for(200ms);
  }
}

TEST_F(DaemonTest, ProbeArmedMarkerWithinSevenDays) {
  const int64_t now = 1700000000;
  struct Case {
    const char* name;
    std::string marker;
    bool armed;
    std::string line;
  } cases[] = {
      {"exactly seven days", probeArmedToken("device-1", WallTime(std::chrono::seconds(now - 604800))) + "\n", true,
       "[agent] the OS-resolver probe reached the agent in an earlier run (last at 2023-11-07T22:13:20Z) — a VPN "
       "answering the lookups counts from the first probe"},
      {"a second older", probeArmedToken("device-1", WallTime(std::chrono::seconds(now - 604801))), false,
       "[agent] the OS-resolver probe last reached the agent at 2023-11-07T22:13:19Z by the marker, not within the "
       "last 7 days of this clock — starting unarmed; the first probe that reaches the agent arms it"},
      {"in the future", probeArmedToken("device-1", WallTime(std::chrono::seconds(now + 1))), false,
       "[agent] the OS-resolver probe last reached the agent at 2023-11-14T22:13:21Z by the marker, not within the "
       "last 7 days of this clock — starting unarmed; the first probe that reaches the agent arms it"},
      {"another identity", probeArmedToken("device-2", WallTime(std::chrono::seconds(now))), false,
       "[agent] the probe-armed marker is another identity's or an older format's — starting unarmed; the first "
       "probe that reaches the agent arms it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto d = makeDaemon();
    ASSERT_FALSE(writeFile(d->armedPath, c.marker));
    d->attach(kPaired, nullptr);
    auto p = d->currentProxy();
    EXPECT_EQ(p->ResolverArmed(), c.armed);
    EXPECT_EQ(log_.text(), std::string(kLogStamp) + c.line + "\n");
    d->closeStop();
    io_.run_for(200ms);
  }
  // The callback the proxy calls on a hit writes the marker for this identity.
  auto d = makeDaemon();
  removeFile(d->armedPath);
  d->attach(kPaired, nullptr);
  d->currentProxy()->onResolverHit(WallTime(std::chrono::seconds(now)));
  EXPECT_EQ(*readFile(d->armedPath), probeArmedToken("device-1", WallTime(std::chrono::seconds(now))) + "\n");
  d->closeStop();
  io_.run_for(200ms);
}

TEST_F(DaemonTest, SwapReplacesTheRunningProxy) {
  auto d = makeDaemon();
  std::vector<std::shared_ptr<net::HttpClient>> clientTransports;
  d->newClient = [&, made = d->newClient](const Config& c, std::shared_ptr<net::HttpClient> http) {
    clientTransports.push_back(http);
    return made(c, std::move(http));
  };
  start(*d, kPaired);
  turnUntil([&] { return d->currentProxy() && d->currentProxy()->Ready().released(); });
  auto first = d->currentProxy();
  ASSERT_EQ(clientTransports.size(), 1u);
  EXPECT_EQ(clientTransports[0], first->client) << "API calls and DoH share one HTTP client";
  bool swapped = false;
  Config next = kPaired;
  next.UUID = "device-2";
  asio::co_spawn(io_, [&, next]() -> asio::awaitable<void> {
    co_await d->swapProxy(next);
    swapped = true;
  }, asio::detached);
  turnUntil([&] { return swapped; });
  auto second = d->currentProxy();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_EQ(clientTransports.size(), 2u);
  EXPECT_EQ(clientTransports[1], second->client);
  EXPECT_NE(second->client, first->client) << "a new configuration gets a client of its own";
  turnUntil([&] { return second->Ready().released(); });
  stopAndWait();
  EXPECT_FALSE(*result_) << "the replaced proxy's result is dropped; the current one stopped cleanly";
}

TEST_F(DaemonTest, SwapWhileASentinelCheckIsInFlight) {
  // The service never answers: the old proxy's sentinel check outlives the swap and the daemon.
  net::FakeHttpServer silent(io_, [](const net::FakeHttpServer::Request&) { return net::FakeHttpServer::Reply{.silent = true}; });
  configureProxy_ = [&](Proxy& p) {
    p.dohURL = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1/device-1";
    p.client = std::make_unique<net::HttpClient>(net::HttpSettings{.totalLimit = 300ms});
    p.healthEvery = std::chrono::seconds(3600);
  };
  auto d = makeDaemon();
  start(*d, kPaired);
  turnUntil([&] { return d->currentProxy() && d->currentProxy()->Ready().released(); });
  auto first = d->currentProxy();
  first->KickProbe();
  turnUntil([&] { return silent.requests().size() == 1; });

  bool swapped = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await d->swapProxy(kPaired);
    swapped = true;
  }, asio::detached);
  turnUntil([&] { return swapped; });
  stopAndWait();
  d.reset();  // the daemon, its drift flag and the old run handle are gone; the check is not
  proxies_.clear();
  // The check times out, and the old proxy's health loop must end on state it owns.
  auto ended = first->KickProbeDone();
  turnUntil([&] { return ended->released(); });
}

TEST_F(DaemonTest, SwapOnAFixedPortUnderQueryLoad) {
  // Two threads turn the loop, as in the agent: while one is busy with a listener's queries, the
  // swap goes on on the other, and the new proxy binds the moment the old one says it has stopped.
  asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  listenAddrs_ = {"127.0.0.1:" + std::to_string(port)};
  auto d = makeDaemon();
  std::atomic<bool> ended{false};
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, [&, d, listener]() -> asio::awaitable<void> {
    Error err = co_await d->run(kPaired, listener, *callerStop_);
    EXPECT_FALSE(err) << err.text();
    ended = true;
  }, asio::detached);
  auto work = asio::make_work_guard(io_);
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; ++i) loop.emplace_back([&] { io_.run(); });
  // Bounded polls from the test's thread; they return as soon as the condition holds.
  auto eventually = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    return cond();
  };
  auto ready = [&] { auto p = d->currentProxy(); return p && p->Ready().released(); };
  ASSERT_TRUE(eventually(ready));

  // Names under a bypass suffix each take a handler coroutine on the listener's strand.
  std::atomic<bool> loading{true};
  std::thread load([&] {
    asio::io_context client;
    asio::ip::udp::socket socket(client, asio::ip::udp::v4());
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    const auto query = dns::buildQuery("printer.lan.", dns::type::kA).value();
    for (int sent = 0; loading.load() && sent < 2000000; ++sent) {
      boost::system::error_code ec;
      socket.send_to(asio::buffer(query), to, 0, ec);
    }
  });
  for (int swap = 0; swap < 30 && !ended; ++swap) {
    SCOPED_TRACE(swap);
    std::atomic<bool> swapped{false};
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await d->swapProxy(kPaired);
      swapped = true;
    }, asio::detached);
    ASSERT_TRUE(eventually([&] { return swapped.load(); }));
    EXPECT_TRUE(eventually([&] { return ended || ready(); }));
    EXPECT_FALSE(ended) << "the new proxy could not bind " << listenAddrs_[0];
  }
  loading = false;
  load.join();
  callerStop_->release();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  work.reset();
  io_.stop();  // health timers of the stopped proxies are not waited for
  for (auto& t : loop) t.join();
}

}  // namespace
}  // namespace vorel
