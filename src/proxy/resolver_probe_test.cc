/*
 * Checks how the proxy decides whether the operating system's own lookups still reach it. The
 * first tests put tables of inputs through the pure functions for state, spacing, marker and
 * lookup classification. The ProbeTest cases then drive a real Proxy through checkResolver(), with
 * its lookup hooks scripted by probe_, control_ and confirm_. A scripted lookup that should reach
 * the agent goes back into handle(), so the proxy sees its own probe name arrive. The tests pump
 * one io_context by hand and move the proxy's clock themselves, so the order of script changes,
 * advance() and turn() decides each result.
 */
#include "proxy/resolver_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/testing.h"
#include "dns/build.h"
#include "proxy/proxy.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;

// Keeps gaps readable as plain differences: at(1045) is 45 s after at(1000).
WallTime at(int64_t unixSeconds) { return WallTime(std::chrono::seconds(unixSeconds)); }

TEST(ResolverProbe, NextProbeState) {
  const ProbeState unarmed;
  const ProbeState armed{.armed = true};
  const ProbeState oneMiss{.armed = true, .misses = 1, .lastMiss = at(1000)};
  const ProbeState bypassed{.armed = true, .bypassed = true, .misses = 2, .lastMiss = at(1000)};
  struct Case {
    const char* what;
    ProbeState from;
    ProbeOutcome outcome;
    WallTime now;
    ProbeState want;
  };
  // The gap is taken from lastMiss. From 1000 to 1045 is 45 s and still confirms the pending miss;
  // 1046 is one second too late and becomes a new first miss. A time of 990 gives a negative gap,
  // which must restart the count and not pass as "less than 45 s". A miss while bypassed leaves
  // even lastMiss alone.
  const Case cases[] = {
      {"a hit arms", unarmed, ProbeOutcome::kHit, at(1015), armed},
      {"a miss before arming counts nothing", unarmed, ProbeOutcome::kMiss, at(1015), unarmed},
      {"a first miss", armed, ProbeOutcome::kMiss, at(1015), {.armed = true, .misses = 1, .lastMiss = at(1015)}},
      {"a second miss within 45 s", oneMiss, ProbeOutcome::kMiss, at(1045),
       {.armed = true, .bypassed = true, .misses = 2, .lastMiss = at(1045)}},
      {"a second miss after 46 s starts again", oneMiss, ProbeOutcome::kMiss, at(1046),
       {.armed = true, .misses = 1, .lastMiss = at(1046)}},
      {"a miss after the clock went back starts again", oneMiss, ProbeOutcome::kMiss, at(990),
       {.armed = true, .misses = 1, .lastMiss = at(990)}},
      {"a miss while bypassed changes nothing", bypassed, ProbeOutcome::kMiss, at(1015), bypassed},
      {"a hit clears a pending miss", oneMiss, ProbeOutcome::kHit, at(1015), armed},
      {"a hit clears bypassed", bypassed, ProbeOutcome::kHit, at(1015), armed},
      {"scoped-unknown clears bypassed", bypassed, ProbeOutcome::kScopedUnknown, at(1015), armed},
      {"unknown keeps bypassed, drops the count", bypassed, ProbeOutcome::kUnknown, at(1015),
       {.armed = true, .bypassed = true}},
      {"unknown drops a pending miss", oneMiss, ProbeOutcome::kUnknown, at(1015), armed},
      {"unknown leaves an unarmed state unarmed", unarmed, ProbeOutcome::kUnknown, at(1015), unarmed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextProbeState(c.from, c.outcome, c.now), c.want) << c.what;
  }
}

// Spacing is a number of health-loop turns between probes. The ten minutes below are 40 turns of
// 15 s.
TEST(ResolverProbe, Spacing) {
  // Unknown outcomes back off from the first turn to ten minutes.
  std::vector<int> backoff;
  int wait = 0;
  // Each result is fed back as the next wait: 0 gives 1, then the wait doubles up to 32, and the
  // next doubling to 64 is capped at 40.
  for (int i = 0; i < 8; ++i) backoff.push_back(wait = nextProbeSpacing(wait, ProbeState{}, ProbeOutcome::kUnknown));
  EXPECT_EQ(backoff, (std::vector<int>{1, 2, 4, 8, 16, 32, 40, 40}));
  const ProbeState pending{.armed = true, .misses = 1};
  const ProbeState bypassed{.armed = true, .bypassed = true};
  // A hit sets a fixed spacing, so a wait that had backed off to 32 drops straight to 8.
  EXPECT_EQ(nextProbeSpacing(32, ProbeState{.armed = true}, ProbeOutcome::kHit), 8);
  EXPECT_EQ(nextProbeSpacing(8, pending, ProbeOutcome::kMiss), 1) << "a pending miss is confirmed next turn";
  // Once bypassed, a miss no longer asks for quick confirmation: the wait goes from 1 to the fixed
  // 8, not to a doubled 2.
  EXPECT_EQ(nextProbeSpacing(1, bypassed, ProbeOutcome::kMiss), 8);
  // Without the bypass an unknown outcome would double 8 to 16; here it must not slow down the
  // probes that detect recovery.
  EXPECT_EQ(nextProbeSpacing(8, bypassed, ProbeOutcome::kUnknown), 8);
  EXPECT_EQ(nextProbeSpacing(4, ProbeState{}, ProbeOutcome::kMiss), 8) << "an unarmed miss backs off";
}

TEST(ResolverProbe, MarkDue) {
  // A default WallTime means no marker was written yet. The gap here is only 1000 s, far below six
  // hours, so this case is due for that reason alone.
  EXPECT_TRUE(probeMarkDue(WallTime{}, at(1000)));
  EXPECT_FALSE(probeMarkDue(at(1000), at(1000 + 5 * 3600)));
  // The limit is inclusive: exactly 21600 s after the last marker is due.
  EXPECT_TRUE(probeMarkDue(at(1000), at(1000 + 6 * 3600)));
  EXPECT_TRUE(probeMarkDue(at(1000), at(999))) << "the clock went back";
}

TEST(ResolverProbe, DescribeAndClassifyLookups) {
  auto failed = [](bool notFound, bool timeout, bool temporary) -> OsLookupResult {
    return makeTypedError<OsLookupError>("lookup x: failed", notFound, timeout, temporary);
  };
  struct Case {
    OsLookupResult lookup;
    OsAnswer answer;
    std::string text;
  };
  const Case cases[] = {
      {std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, kOsAddresses,
       "addresses 10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,…"},
      {std::vector<std::string>{"198.51.100.7", "192.0.2.42"}, kOsProbeAnswer, "addresses 198.51.100.7,192.0.2.42"},
      {std::vector<std::string>{}, kOsNoVerdict, "no error and no addresses"},
      {failed(true, false, false), kOsNoSuchName, "error \"lookup x: failed\" (not found)"},
      {failed(true, false, true), kOsNoVerdict, "error \"lookup x: failed\" (not found, temporary)"},
      {failed(false, true, false), kOsNoVerdict, "error \"lookup x: failed\" (timeout)"},
      {OsLookupResult(makeError("refused")), kOsNoVerdict, "error \"refused\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(osAnswerOf(c.lookup), c.answer) << c.text;
    EXPECT_EQ(describeLookup(c.lookup), c.text);
  }
  Result<std::string> label = newProbeLabel();
  ASSERT_TRUE(label);
  // Sixteen hexadecimal digits carry 64 bits, and the label stays well within the 63 characters
  // DNS allows.
  EXPECT_EQ(label->size(), 16u);
  EXPECT_EQ(label->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A proxy whose "operating system" is scripted: each zone answers as the test says, and an answer
// that reaches the agent is a real query through handle(), as a resolver pointed here would send.
class ProbeTest : public testing::Test {
 protected:
  // kNoSuchName fails with only the not-found flag and kTimeout with only the timeout flag, so the
  // first is a definite answer and the second gives no verdict.
  enum class Os { kReachAgent, kElsewhere, kNoSuchName, kTimeout };

  // One test calls this again to get a fresh proxy per case. The clock, the log and the counters
  // are fixture members and carry over.
  void SetUp() override {
    Config cfg{.Server = "dns.vorel.example", .UUID = "u-1", .APIKey = "k", .BootstrapResolvers = {{"127.0.0.1"}}};
    p_ = Proxy::NewProxy(cfg, io_.get_executor());
    p_->clock = &clock_;
    // After a lookup that did not arrive, the check waits this long for a late arrival. A short
    // grace keeps the scripted misses quick.
    p_->probeGrace = 1ms;
    p_->osLookup = [this](std::string name, std::chrono::milliseconds) { return lookup(std::move(name)); };
    // Reads confirm_ when the re-ask runs, so a test can change the answer after SetUp().
    p_->osConfirmNoSuchName = [this](std::string, std::chrono::milliseconds) -> asio::awaitable<OsConfirmation> {
      co_return confirm_;
    };
    p_->onResolverHit = [this](WallTime t) { hits_.push_back(t); };
    p_->Ready().release();
  }

  // Plays the operating system's resolver. The name is taken by value because the coroutine still
  // needs it after it suspends.
  asio::awaitable<OsLookupResult> lookup(std::string name) {
    // Names under the control zone follow control_; other names count as probes and follow probe_.
    const bool control = name.ends_with(p_->controlZone());
    ++(control ? controlLookups_ : probeLookups_);
    switch (control ? control_ : probe_) {
      case Os::kReachAgent: {
        auto wire = dns::buildQuery(name, dns::type::kA, 7).value();
        // wire is a local of the coroutine, so the query bytes stay alive while handle() runs.
        auto answer = co_await p_->handle(dns::Message::parse(wire).value());
        auto m = dns::Message::parse(answer).value();
        std::vector<std::string> out;
        for (const auto& r : m.answers()) out.push_back(dns::formatIpv4(*m.ipv4(r)));
        co_return out;
      }
      case Os::kElsewhere:
        // An address other than the probe answer, as a resolver that never asked the agent would
        // give.
        co_return std::vector<std::string>{"198.51.100.7"};
      case Os::kNoSuchName:
        co_return makeTypedError<OsLookupError>("lookup: no such host", true, false, false);
      case Os::kTimeout:
        break;
    }
    co_return makeTypedError<OsLookupError>("lookup: timed out", false, true, false);
  }

  // One health-loop turn's probe step.
  void turn(bool sentinelOK = true, bool kicked = false) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await p_->checkResolver(stop_, sentinelOK, kicked);
      done = true;
    }, asio::detached);
    // run_one_for() returns 0 after 5 s without a handler, so a check that hangs ends in the
    // failed assertion below and not in an endless loop.
    while (!done && io_.run_one_for(5s) > 0) {
    }
    // A context that ran out of work counts as stopped, and without restart() the next turn would
    // run no handlers.
    io_.restart();
    ASSERT_TRUE(done);
  }
  // Arms the proxy without a probe, so no outcome has been seen yet and the next log line says
  // "was none yet". Clearing the log keeps the arming itself out of the counts.
  void arm() {
    p_->restoreResolverArmed(clock_.wall());
    log_.clear();
  }
  // Counts occurrences, not lines, so two matches on one log line count twice.
  int lines(std::string_view needle) const {
    int n = 0;
    const std::string text = log_.text();
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Stops early in the message so that lines() matches whatever text follows.
  static constexpr const char* kNotProtected = "this computer's own lookups are being answered without the agent (2 ";
  // Members are destroyed in reverse order, so io_ and clock_, which the proxy uses through its
  // executor and a pointer, outlive p_.
  asio::io_context io_;
  FakeClock clock_{1700000000};
  LogCapture log_;
  std::shared_ptr<Proxy> p_;
  std::shared_ptr<OneShot> stop_ = std::make_shared<OneShot>();
  Os probe_ = Os::kReachAgent;
  Os control_ = Os::kReachAgent;
  // By default a re-ask confirms that the name does not exist, which lets a not-found probe count
  // as a miss.
  OsConfirmation confirm_{kOsNoSuchName, "NXDOMAIN confirmed"};
  int probeLookups_ = 0, controlLookups_ = 0;
  std::vector<WallTime> hits_;
};

TEST_F(ProbeTest, ProbeNamesAreAnsweredHereAndNeverCounted) {
  const std::string zone = p_->probeZone();
  // 16 label characters plus the six of ".test." make 22.
  ASSERT_EQ(zone.size(), 16 + std::string(".test.").size());
  // The control name lies under another top-level domain, so a resolver rule for .test names
  // leaves it alone. The scoped-unknown outcome rests on this difference.
  ASSERT_TRUE(p_->controlZone().ends_with(".example."));
  auto ask = [&](const std::string& name, uint16_t type) {
    auto wire = dns::buildQuery(name, type, 9).value();
    // Doubles as the completion flag: it stays empty until handle() has answered.
    std::optional<std::vector<uint8_t>> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      out = co_await p_->handle(dns::Message::parse(wire).value());
    }, asio::detached);
    while (!out && io_.run_one_for(5s) > 0) {
    }
    io_.restart();
    return out.value();
  };
  struct Case {
    std::string name;
    uint16_t type;
    size_t records;
  };
  const Case cases[] = {
      {"ABCD." + zone, dns::type::kA, 1},       // the owner keeps the asker's case
      {"abcd." + zone, dns::type::kAAAA, 1},
      {"abcd." + zone, dns::type::kMX, 0},      // NOERROR, nothing
      {"x.abcd." + zone, dns::type::kA, 1},     // two labels below the zone
  };
  for (const Case& c : cases) {
    auto answer = ask(c.name, c.type);
    auto m = dns::Message::parse(answer).value();
    EXPECT_TRUE(m.aa()) << c.name;
    EXPECT_EQ(m.rcode(), 0) << c.name;
    ASSERT_EQ(m.answers().size(), c.records) << c.name;
    if (c.records == 0) continue;
    const dns::Record& r = m.answers()[0];
    // With a TTL of 0 no cache should keep the answer, so a later probe has to travel the whole
    // way again.
    EXPECT_EQ(r.ttl, 0u);
    EXPECT_EQ(m.nameAt(r.nameOffset), c.name);
    if (c.type == dns::type::kA) {
      EXPECT_EQ(dns::formatIpv4(*m.ipv4(r)), "192.0.2.42");
    } else {
      EXPECT_EQ(dns::formatIpv6(*m.ipv6(r)), "2001:db8::42");
    }
  }
  EXPECT_EQ(p_->queriesTotal(), 0);
}

// The expectation has to be set before the lookup starts, because arrivals noted earlier are
// ignored.
TEST_F(ProbeTest, OnlyTheExpectedNonceCountsAsSeen) {
  ProbeBox box;
  box.note("abc");
  box.expectNonce("abc");
  EXPECT_FALSE(box.saw("abc")) << "an arrival before the expectation is not this lookup's";
  box.note("x.abc");
  EXPECT_FALSE(box.saw("abc")) << "a deeper name is not the nonce";
  box.note("abc");
  EXPECT_TRUE(box.saw("abc"));
  EXPECT_FALSE(box.saw("abd"));
  // A new expectation starts unseen: the arrival of "abc" does not carry over to "abd".
  box.expectNonce("abd");
  EXPECT_FALSE(box.saw("abd"));
}

TEST_F(ProbeTest, AHitArmsAndWritesTheMarkerAtMostEverySixHours) {
  turn();
  EXPECT_TRUE(p_->ResolverArmed());
  EXPECT_EQ(lines("[proxy] OS-resolver probe reached the agent — watching for lookups that bypass it"), 1);
  EXPECT_EQ(lines("[proxy] OS-resolver probe outcome: hit (was none yet) — probe name reached the agent "
                  "(addresses 192.0.2.42) [armed=true misses=0 bypassed=false]"),
            1);
  const WallTime first = clock_.wall();
  // The hit at 5 h writes no marker, the one at 6 h does. The gap therefore runs from the last
  // marker, not from the last hit, which was only 1 h before. The kick is needed because a hit
  // sets the spacing to 8 turns.
  for (auto after : {5h, 1h}) {
    clock_.advance(after);
    turn(true, true);
  }
  EXPECT_EQ(hits_, (std::vector<WallTime>{first, first + 6h}));
  EXPECT_EQ(lines("OS-resolver probe outcome"), 1) << "the same kind twice is not logged again";
  EXPECT_EQ(p_->resolverWaitForTesting(), 8);
}

TEST_F(ProbeTest, TwoMissesFifteenSecondsApartMeanBypassedUntilAProbeGetsThrough) {
  arm();
  probe_ = Os::kElsewhere;
  control_ = Os::kNoSuchName;
  // The first miss needs both names to stay away from the agent; the control name's not-found is
  // then confirmed by the re-ask.
  turn();
  EXPECT_EQ(p_->resolverStateForTesting().misses, 1);
  EXPECT_EQ(p_->resolverWaitForTesting(), 1) << "a pending miss is confirmed at the next turn";
  EXPECT_FALSE(p_->ResolverBypassed());
  EXPECT_EQ(lines("outcome: miss (was none yet) — probe name addresses 198.51.100.7; control name error "
                  "\"lookup: no such host\" (not found); re-asked: NXDOMAIN confirmed [armed=true misses=1 "
                  "bypassed=false]"),
            1);
  // 15 s is within the 45 s window, and the wait of 1 lets the next turn probe without a kick.
  clock_.advance(15s);
  turn();
  EXPECT_TRUE(p_->ResolverBypassed());
  EXPECT_EQ(lines(kNotProtected), 1);
  EXPECT_EQ(p_->resolverWaitForTesting(), 8);

  // While bypassed no sentinel succeeds, so nothing new is counted and the state holds.
  turn(false, true);
  EXPECT_TRUE(p_->ResolverBypassed());
  EXPECT_EQ(controlLookups_, 3) << "while bypassed every probe also asks the control name";

  probe_ = Os::kReachAgent;
  // The hit counts although the sentinel failed. Recovery could not depend on the sentinel, since
  // it does not succeed while bypassed.
  turn(false, true);
  EXPECT_FALSE(p_->ResolverBypassed());
  EXPECT_EQ(lines("[proxy] a probe through the OS resolver reached the agent again — the sentinel resumes"), 1);
}

TEST_F(ProbeTest, MissesFiftySecondsApartStartCountingAgain) {
  arm();
  probe_ = control_ = Os::kElsewhere;
  turn();
  // 50 s is past the 45 s window, so the second miss replaces the first and the count stays at 1.
  clock_.advance(50s);
  turn();
  EXPECT_FALSE(p_->ResolverBypassed());
  EXPECT_EQ(p_->resolverStateForTesting().misses, 1);
  EXPECT_EQ(lines(kNotProtected), 0);
}

TEST_F(ProbeTest, AControlNameThatReachesTheAgentIsARuleForTestNamesNotABypass) {
  arm();
  probe_ = control_ = Os::kElsewhere;
  turn();
  clock_.advance(15s);
  turn();
  ASSERT_TRUE(p_->ResolverBypassed());
  // Only the control lookup now reaches the agent. That shows the resolver still points here, so
  // the bypass ends although the probe name keeps going elsewhere.
  control_ = Os::kReachAgent;
  turn(false, true);
  EXPECT_FALSE(p_->ResolverBypassed());
  EXPECT_EQ(lines("(the control name did; only the probe's .test name goes elsewhere, a rule for those names and not "
                  "a bypass) — the sentinel resumes"),
            1);
  EXPECT_EQ(lines("outcome: scoped-unknown (was miss)"), 1);
}

TEST_F(ProbeTest, NoVerdictWithoutADefiniteAnswerOrAWorkingService) {
  struct Case {
    const char* what;
    Os probe;
    bool sentinelOK;
    OsConfirmation confirm;
    const char* described;
  };
  // Each case lacks one thing a miss needs: a confirmed not-found, a definite answer, or a working
  // sentinel that rules out a failure of the service itself. The empty confirmations belong to
  // cases whose expected text shows no re-ask.
  const Case cases[] = {
      {"a re-ask that finds records", Os::kNoSuchName, true, {kOsNoVerdict, "res_nquery returned records"},
       "probe name error \"lookup: no such host\" (not found); re-asked: res_nquery returned records [armed=true"},
      {"a lookup that timed out", Os::kTimeout, true, {}, "probe name error \"lookup: timed out\" (timeout) [armed"},
      {"the sentinel failed this turn", Os::kElsewhere, false, {},
       "probe name addresses 198.51.100.7; this tick's sentinel did not reach Vorel [armed=true"},
  };
  for (const Case& c : cases) {
    // A new proxy per case has no earlier outcome, which the "was none yet" text relies on.
    SetUp();
    arm();
    probe_ = c.probe;
    control_ = Os::kElsewhere;
    confirm_ = c.confirm;
    turn(c.sentinelOK);
    EXPECT_EQ(p_->resolverStateForTesting().misses, 0) << c.what;
    EXPECT_EQ(lines(std::string("outcome: unknown (was none yet) — ") + c.described), 1) << c.what << log_.text();
  }
}

TEST_F(ProbeTest, AnUnarmedProxyNeverJudgesABypass) {
  probe_ = control_ = Os::kElsewhere;
  for (int i = 0; i < 4; ++i) {
    // Kicked, because unarmed misses back off and would otherwise skip some of the four turns. On
    // an armed proxy the first two would already mean bypassed.
    turn(true, true);
    clock_.advance(15s);
  }
  EXPECT_FALSE(p_->ResolverArmed());
  EXPECT_FALSE(p_->ResolverBypassed());
  EXPECT_EQ(lines(kNotProtected), 0);
}

TEST_F(ProbeTest, UnkickedTurnsFollowTheSpacing) {
  // A timeout gives an unknown outcome, which doubles the spacing after each probe.
  probe_ = Os::kTimeout;
  for (int i = 0; i < 7; ++i) turn();
  // Spacing 1, then 2, then 4: probes at turns 1, 2 and 4; turn 8 would be the next.
  EXPECT_EQ(probeLookups_, 3);
  turn(true, true);
  EXPECT_EQ(probeLookups_, 4) << "a kicked check probes at once";
}

TEST_F(ProbeTest, AStopDuringTheGraceWaitChangesNothing) {
  arm();
  probe_ = Os::kElsewhere;
  // An hour outlasts the 5 s pumping limit, so only the release of stop_ can end the wait in time.
  p_->probeGrace = 1h;
  bool done = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await p_->checkResolver(stop_, true, false);
    done = true;
  }, asio::detached);
  // Pumps just until the lookup has been asked, so the stop comes in the middle of a check and not
  // before it.
  while (probeLookups_ == 0 && io_.run_one_for(5s) > 0) {
  }
  stop_->release();
  while (!done && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(done);
  // A finished check would have counted a miss here. An interrupted wait cannot rule out a late
  // arrival, so it must leave the state as it was.
  EXPECT_EQ(p_->resolverStateForTesting(), (ProbeState{.armed = true}));
  EXPECT_EQ(lines("OS-resolver probe outcome"), 0);
}

}  // namespace
}  // namespace vorel
