#include "agent/dns_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/daemon_fixture.h"
#include "base/testing.h"
#include "base/text.h"
#include "platform/elevation.h"
#include "status/agent_errors.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;

constexpr char kReasserted[] = "[agent] DNS drifted — re-asserted 127.0.0.1\n";
constexpr char kNotProtected[] =
    "[agent] system DNS no longer points at the agent — status page now shows NOT PROTECTED, and the sentinel "
    "heartbeat stops so the server-side dark-device sweep can see this machine go quiet\n";

// Puts the log stamp before each message; the messages bring their own newline, unlike the `line`
// column of the hand-back table.
std::string lines(std::initializer_list<std::string> messages) {
  std::string out;
  for (const std::string& m : messages) out += kLogStamp + m;
  return out;
}

TEST(HandBack, EveryOutcomeIsLoggedAndAHangingRestoreIsLeftBehind) {
  const SystemDnsOps saved = systemDnsOps();
  // Shared, because the thread that the last row leaves behind still polls it after that row's
  // case is over.
  auto release = std::make_shared<OneShot>();  // lets the hanging restore end after the test
  struct Case {
    const char* name;
    std::function<Result<bool>()> references;
    std::function<Error()> restore;
    std::string line;
  };
  // The first two rows give no restore. Calling an empty std::function throws, and on the
  // hand-back's own thread that would end the program, so these rows also show that restore is not
  // reached.
  const Case cases[] = {
      {"unreadable", [] { return Result<bool>(makeError("resolvectl: exit status 1")); }, nullptr,
       "[agent] can't read system DNS on the way out (resolvectl: exit status 1) — leaving it alone"},
      {"not listed", [] { return Result<bool>(false); }, nullptr,
       "[agent] system DNS does not list the agent — nothing to hand back"},
      {"handed back", [] { return Result<bool>(true); }, [] { return Error(); },
       "[agent] system DNS handed back to the network — this computer is no longer filtered"},
      {"not elevated", [] { return Result<bool>(true); }, [] { return notElevatedError(); },
       "[agent] not elevated — leaving system DNS alone"},
      {"failed", [] { return Result<bool>(true); }, [] { return makeError("resolvectl: exit status 1"); },
       "[agent] could not hand system DNS back (resolvectl: exit status 1) — this machine may have no working DNS "
       "until voreld starts again or `voreld restore-dns` is run"},
      {"hangs", [] { return Result<bool>(true); },
       [release] {
         while (!release->released()) std::this_thread::sleep_for(1ms);
         return Error();
       },
       "[agent] handing system DNS back took longer than 50ms — giving up so the stop can finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    systemDnsOps() = SystemDnsOps{.referencesAgent = c.references, .restore = c.restore, .handBackLimit = 50ms};
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await handBackDNS();
      done = true;
    }, asio::detached);
    // Returns as soon as the coroutine is done; the 5 s only bound a case that hangs. `done` tells
    // a finished hand-back from one the bound cut short.
    io.run_for(5s);
    EXPECT_TRUE(done);
    EXPECT_EQ(log.text(), std::string(kLogStamp) + c.line + "\n");
  }
  release->release();
  systemDnsOps() = saved;
}

// The drift monitor, checked by hand: the interval is an hour, and each check is asked for.
class DriftTest : public DaemonTest {
 protected:
  // The daemon's own lines. A repair kicks the health loop, whose checks fail against the fixture's
  // service: after two of them the proxy logs its fail-open, sooner or later depending on how fast
  // the exchanges fail, and that is no part of what these tests check.
  std::string agentLog() const {
    std::string out;
    const std::string all = log_.text();
    for (std::string_view line : splitLines(all)) {
      if (line.find("[agent] ") != std::string_view::npos) out.append(line).append("\n");
    }
    return out;
  }
  std::shared_ptr<Daemon> startGuarded() {
    auto d = makeDaemon();
    d->driftEvery = 1h;
    startPaired(*d);
    turnUntil([&] { return dnsChecks_ == 1; });  // the check made as soon as the proxy is ready
    log_.clear();
    return d;
  }
  // One more check, and every earlier one finished: the monitor checks one at a time.
  void check(Daemon& d) {
    const int before = dnsChecks_;
    d.checkDriftNow();
    turnUntil([&] { return dnsChecks_ == before + 1; });
  }
  // Lets the last check finish: two more reads that fail (logged once) mean the first of them and
  // everything before it is done.
  void settle(Daemon& d) {
    dnsReadFails_ = true;
    check(d);
    check(d);
  }
};

TEST_F(DriftTest, ThePointingStaysSilentAndTheFirstCheckPointsAStartAfterAHandBack) {
  dnsPointsHere_ = false;  // handed back to DHCP by the last stop
  auto d = makeDaemon();
  d->driftEvery = 1h;
  startPaired(*d);
  turnUntil([&] { return dnsChecks_ == 1; });
  check(*d);
  check(*d);
  EXPECT_EQ(pointed_, 1);
  EXPECT_FALSE(d->drift());
  EXPECT_EQ(agentLog(), lines({kReasserted}));
}

TEST_F(DriftTest, AChangeThatUndoesTheRepointIsReportedNotFought) {
  auto d = startGuarded();
  dnsPointsHere_ = false;
  revertsAtOnce_ = true;  // another program resets the adapters whenever they change
  check(*d);              // first miss: one re-point
  check(*d);              // still elsewhere: drifted
  turnUntil([&] { return d->drift().load(); });
  EXPECT_TRUE(d->status().DNSDrifted);
  EXPECT_FALSE(d->status().Protected);
  check(*d);  // drifted: no more re-points, no more lines
  check(*d);
  EXPECT_EQ(pointed_, 1);
  revertsAtOnce_ = false;
  dnsPointsHere_ = true;  // the user (or Reconnect) put it back
  check(*d);
  turnUntil([&] { return !d->drift(); });
  dnsPointsHere_ = false;  // a new episode gets its one re-point again
  check(*d);
  settle(*d);
  EXPECT_EQ(pointed_, 2);
  EXPECT_FALSE(d->drift());
  EXPECT_EQ(agentLog(), lines({kReasserted, kNotProtected, "[agent] system DNS points at the agent again\n",
                                kReasserted,
                                "[agent] can't read system DNS (resolvectl: exit status 1) — keeping the last drift "
                                "verdict\n"}));
}

TEST_F(DriftTest, AFailedRepointIsADriftAtOnce) {
  pointError_ = makeError("resolvectl: permission denied");
  auto d = startGuarded();
  dnsPointsHere_ = false;
  check(*d);
  turnUntil([&] { return d->drift().load(); });
  EXPECT_EQ(agentLog(),
            lines({"[agent] DNS drifted and re-assert failed (resolvectl: permission denied)\n", kNotProtected}));
}

TEST_F(DriftTest, ReadFailuresKeepTheVerdictAndAreLoggedOncePerRun) {
  auto d = startGuarded();
  dnsReadFails_ = true;
  for (int i = 0; i < 3; ++i) check(*d);
  dnsReadFails_ = false;
  check(*d);  // a good read ends the run of failures
  dnsReadFails_ = true;
  check(*d);
  dnsReadFails_ = false;
  check(*d);
  const std::string line = "[agent] can't read system DNS (resolvectl: exit status 1) — keeping the last drift verdict\n";
  EXPECT_EQ(agentLog(), lines({line, line}));
  EXPECT_FALSE(d->drift());
  EXPECT_EQ(pointed_, 0);
}

TEST_F(DriftTest, RepairPointsReadsBackAndSetsTheVerdict) {
  auto d = makeDaemon();
  EXPECT_TRUE(await<Error>([&] { return d->Repair(nullptr); }).is(notPairedError()));
  EXPECT_EQ(pointed_, 0);

  d = startGuarded();
  dnsPointsHere_ = false;
  revertsAtOnce_ = true;
  EXPECT_FALSE(await<Error>([&] { return d->Repair(nullptr); }));
  EXPECT_TRUE(d->drift());
  revertsAtOnce_ = false;
  EXPECT_FALSE(await<Error>([&] { return d->Repair(nullptr); }));
  EXPECT_FALSE(d->drift());
  dnsReadFails_ = true;
  EXPECT_FALSE(await<Error>([&] { return d->Repair(nullptr); }));
  EXPECT_FALSE(d->drift());
  pointError_ = notElevatedError();
  Error refused = await<Error>([&] { return d->Repair(nullptr); });
  EXPECT_TRUE(refused.is(notElevatedError())) << refused.text();
  EXPECT_EQ(pointed_, 4);
  EXPECT_EQ(agentLog(),
            lines({"[agent] repair: re-pointed system DNS and it was changed back at once — another program owns it\n",
                   "[agent] repair: system DNS points at the agent again\n",
                   "[agent] repair: re-pointed system DNS, but can't read it back (resolvectl: exit status 1) — "
                   "keeping the last drift verdict\n",
                   "[agent] repair: point DNS failed: " + notElevatedError().text() + "\n"}));
}

// A stop that arrives while a Reconnect or a pairing is pointing system DNS here: the hand-back
// waits for the pointing to end, or, when it does not end in time, leaves DNS alone; never does
// it run first and leave the adapters naming a stopped agent.
TEST_F(DriftTest, AStopWaitsForAPointingUnderWayBeforeItHandsBack) {
  struct Case {
    const char* name;
    bool pairing;     // else a Reconnect
    bool endsInTime;  // the pointing ends within the stop's limit
  } cases[] = {
      {"Reconnect, pointing ends in time", false, true},
      {"Reconnect, pointing hangs", false, false},
      {"pairing, pointing ends in time", true, true},
      {"pairing, pointing hangs", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the fakes, which the daemon may call after this case's scope has ended.
    struct Seen {
      OneShot release;  // lets the pointing end
      std::atomic<bool> pointing{false};
      std::mutex mu;
      std::vector<std::string> order;
      void note(std::string what) {
        std::lock_guard lock(mu);
        order.push_back(std::move(what));
      }
      std::vector<std::string> events() {
        std::lock_guard lock(mu);
        return order;
      }
    };
    auto seen = std::make_shared<Seen>();
    withService();
    auto d = makeDaemon();
    d->watchDrift = false;  // only the action under test points DNS
    d->driftStopLimit = 300ms;
    d->pointDNS = [seen] {
      seen->pointing = true;
      seen->release.waitFor(10s);
      seen->note("pointed");
      return Error();
    };
    d->handBack = [seen]() -> asio::awaitable<void> {
      seen->note("handed back");
      co_return;
    };
    if (c.pairing) {
      start(*d, std::nullopt);
      asio::co_spawn(io_, [d]() -> asio::awaitable<void> { (void)co_await d->Pair("ABCD-1234", "", ""); },
                     asio::detached);
    } else {
      startPaired(*d);
      asio::co_spawn(io_, [d]() -> asio::awaitable<void> { (void)co_await d->Repair(nullptr); }, asio::detached);
    }
    turnUntil([&] { return seen->pointing.load(); });

    callerStop_->release();
    if (c.endsInTime) {
      turnFor(100ms);
      EXPECT_TRUE(seen->events().empty()) << "the hand-back ran while DNS was being pointed";
      seen->release.release();
    }
    turnUntil([&] { return result_.has_value(); });
    seen->release.release();
    turnUntil([&] { return seen->events().size() == (c.endsInTime ? 2u : 1u); });
    turnFor(100ms);  // and nothing after
    if (c.endsInTime) {
      EXPECT_EQ(seen->events(), (std::vector<std::string>{"pointed", "handed back"}));
    } else {
      EXPECT_EQ(seen->events(), std::vector<std::string>{"pointed"}) << "DNS left alone rather than handed back";
      EXPECT_THAT(log_.text(), testing::HasSubstr("[agent] system DNS is still being pointed here after 300ms — "
                                                  "leaving system DNS alone\n"));
    }
    // The next case starts afresh.
    std::weak_ptr<Daemon> gone = d;
    d.reset();
    turnUntil([&] { return gone.expired(); }, 5s);
    result_.reset();
    callerStop_ = std::make_unique<OneShot>();
    log_.clear();
  }
}

TEST_F(DriftTest, RepairWhileBypassedWaitsForAProbeButNotForever) {
  // The operating system's lookup never answers, so a kicked probe never completes.
  auto hang = std::make_shared<OneShot>();
  struct Unhang {
    std::shared_ptr<OneShot> hang;
    ~Unhang() { hang->release(); }
  } unhang{hang};  // however the test ends, the loop can finish before the teardown
  configureProxy_ = [hang](Proxy& p) {
    p.osLookup = [hang](std::string, std::chrono::milliseconds) -> asio::awaitable<OsLookupResult> {
      co_await hang->wait();
      co_return makeError("stopped");
    };
  };
  auto d = startGuarded();
  d->repairWait = 100ms;
  EXPECT_FALSE(await<Error>([&] { return d->Repair(nullptr); })) << "not bypassed: no wait";
  EXPECT_EQ(agentLog(), "");
  d->currentProxy()->setResolverBypassedForTesting(true);
  EXPECT_FALSE(await<Error>([&] { return d->Repair(nullptr); }));
  EXPECT_EQ(agentLog(), lines({"[agent] repair: the OS-resolver probe had no answer within 100ms — answering with "
                                "the verdict so far\n"}));
}

TEST_F(DriftTest, ANetworkChangeDropsConnectionsAndChecksEverythingAtOnce) {
  auto d = makeDaemon();
  d->driftEvery = 1h;
  d->networkReaction.quiet = 1ms;  // the merging itself is the reaction's own test
  startPaired(*d);
  turnUntil([&] { return dnsChecks_ == 1; });
  log_.clear();
  auto p = d->currentProxy();
  auto sentinels = [&] { return service_->requests("/v1/" + kPaired.UUID).size(); };
  const size_t sentinelsBefore = sentinels();
  d->networkChanged("link wlan0 down");
  d->networkChanged("link wlan0 up");
  turnUntil([&] { return dnsChecks_ == 2 && sentinels() > sentinelsBefore; });
  EXPECT_EQ(p->client->connectionDrops(), 1u);
  EXPECT_EQ(agentLog(), lines({"[agent] network changed (link wlan0 down; link wlan0 up) — dropped pooled "
                                "connections; checking system DNS, the service and the OS-resolver probe now\n"}));
}

}  // namespace
}  // namespace vorel
