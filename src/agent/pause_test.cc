#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/daemon_fixture.h"
#include "base/files.h"
#include "status/agent_errors.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr int64_t kNow = 1700000000;

class PauseTest : public DaemonTest {
 protected:
  std::shared_ptr<Daemon> pairedDaemon(std::chrono::milliseconds reportEvery = 50ms) {
    auto d = makeDaemon();
    d->reportEvery = reportEvery;
    startPaired(*d);
    return d;
  }
  PauseOutcome pause(Daemon& d, int minutes) {
    return await<PauseOutcome>([&] { return d.Pause(minutes); });
  }
  PauseOutcome resume(Daemon& d) {
    return await<PauseOutcome>([&] { return d.Resume(); });
  }
  std::string marker() {
    Result<std::string> bytes = readFile(dir_.file("paused"));
    return bytes ? *bytes : "(none)";
  }
  std::vector<std::string> reports() { return service_->reports(); }
};

TEST_F(PauseTest, UntimedPauseWhileOfflineIsDeliveredByTheNextTick) {
  FakeService& svc = withService();
  svc.set([](auto& s) { s.down = true; });
  auto d = pairedDaemon();

  PauseOutcome first = pause(*d, 0);
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(first.paused);
  EXPECT_FALSE(first.reported);
  EXPECT_EQ(first.until, 0);
  EXPECT_EQ(marker(), "unreported");
  EXPECT_TRUE(d->status().PauseUnreported);
  EXPECT_THAT(log_.text(), HasSubstr("[agent] PAUSED by the user — queries now go to [] unfiltered\n"));
  EXPECT_THAT(log_.text(), HasSubstr("[agent] pause report failed (retrying every minute): "));

  // A second pause sends nothing new and says the first was not delivered. It is asked right after
  // one of the loop's retries has gone out, so that the next one (50 ms on) does not land inside
  // the count; a machine busy enough once made it.
  const size_t retried = svc.requests("/state").size();
  turnUntil([&] { return svc.requests("/state").size() > retried; });
  const size_t sent = svc.requests("/state").size();
  PauseOutcome second = pause(*d, 0);
  EXPECT_TRUE(second.paused);
  EXPECT_FALSE(second.reported);
  EXPECT_EQ(svc.requests("/state").size(), sent);

  svc.set([](auto& s) { s.down = false; });
  turnUntil([&] { return !d->pauseUnreported(); });
  EXPECT_EQ(marker(), "reported");
  EXPECT_THAT(log_.text(), HasSubstr(std::string(kLogStamp) + "[agent] pause report delivered\n"));
  EXPECT_FALSE(d->status().PauseUnreported);
  EXPECT_TRUE(d->status().Paused);

  // A pause asked again now answers that the partner was told, and sends nothing.
  EXPECT_TRUE(pause(*d, 0).reported);

  // Delivered: later ticks send nothing. (A report sent just before the service came back may
  // also have reached it after the agent gave up on it, so the count is not asserted as 1.)
  const size_t delivered = svc.answered("/state");
  EXPECT_GE(delivered, 1u);
  turnFor(200ms);
  EXPECT_EQ(svc.answered("/state"), delivered);
  stopAndWait();
}

TEST_F(PauseTest, ResumeBeforeDeliveryDropsTheOwedReport) {
  FakeService& svc = withService();
  svc.set([](auto& s) { s.down = true; });
  auto d = pairedDaemon(1h);  // no retry gets in before the resume
  ASSERT_FALSE(pause(*d, 0).reported);

  svc.set([](auto& s) { s.down = false; });
  PauseOutcome r = resume(*d);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.paused);
  EXPECT_TRUE(r.reported);
  EXPECT_FALSE(d->pauseUnreported());
  EXPECT_FALSE(d->currentProxy()->Paused());
  EXPECT_EQ(marker(), "(none)");
  EXPECT_THAT(log_.text(), HasSubstr("[agent] RESUMED by the user\n"));
  EXPECT_EQ(reports(), std::vector<std::string>{R"({"on":true})"});

  // Nothing paused: a resume still answers reported, without a request.
  r = resume(*d);
  EXPECT_TRUE(r.reported);
  EXPECT_EQ(reports().size(), 1u);
  stopAndWait();
}

TEST_F(PauseTest, AResumeWhoseMarkerCannotBeRemovedNeverComesBackPaused) {
  withService();
  auto d = pairedDaemon(1h);
  ASSERT_TRUE(pause(*d, 0).paused);
  // A folder where the marker was: it can be neither removed nor replaced.
  const std::string path = dir_.file("paused");
  ASSERT_FALSE(removeFile(path));
  ASSERT_FALSE(makeDirs(path + "/stuck"));
  EXPECT_FALSE(resume(*d).paused);
  EXPECT_THAT(log_.text(), HasSubstr("[agent] resumed; paused marker neither removed ("));
  EXPECT_THAT(log_.text(), HasSubstr(") — a restart would start paused\n"));
  stopAndWait();

  // The next start cannot read it, and filters rather than trust it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  } cases[] = {
      {"a marker that cannot be read", [] {}, "[agent] paused marker unreadable ("},
      {"a marker replaced after a failed removal",
       [&] {
         std::filesystem::remove_all(path);
         ASSERT_FALSE(writeFile(path, "resumed"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    log_.clear();
    auto next = makeDaemon();
    next->attach(kPaired, nullptr);
    ASSERT_TRUE(next->currentProxy());
    EXPECT_FALSE(next->currentProxy()->Paused());
    EXPECT_THAT(log_.text(), Not(HasSubstr("starting PAUSED")));
    if (!c.line.empty()) {
      EXPECT_THAT(log_.text(), HasSubstr(c.line));
    }
    next->closeStop();
    io_.run_for(200ms);
  }
}

TEST_F(PauseTest, TimedPauseOfTheLastLengthAndARunningOneAnsweredWithoutARequest) {
  FakeService& svc = withService();
  svc.set([](auto& s) {
    s.timedPause = true;
    s.startUntil = kNow + 3600;
  });
  // The last length chosen, from an earlier run.
  ASSERT_FALSE(writeFile(dir_.file("pause-prefs"), R"({"minutes":60,"offered":true})"));
  auto d = pairedDaemon();
  PauseOutcome p = pause(*d, 0);
  EXPECT_FALSE(p.error) << p.error.text();
  EXPECT_TRUE(p.paused);
  EXPECT_TRUE(p.reported);
  EXPECT_EQ(p.until, kNow + 3600);
  ASSERT_FALSE(reports().empty());
  EXPECT_THAT(reports().back(), HasSubstr(R"("pause_minutes":60)"));
  EXPECT_THAT(log_.text(), HasSubstr("[agent] timed pause: Vorel answers this computer unfiltered until 11:13PM\n"));
  EXPECT_FALSE(d->currentProxy()->Paused()) << "a timed pause is the service's; the proxy keeps filtering";
  Status st = d->status();
  EXPECT_TRUE(st.Paused);
  EXPECT_EQ(st.PauseUntil, kNow + 3600);

  const size_t sent = reports().size();
  p = await<PauseOutcome>([&] { return d->PauseFor(15); });
  EXPECT_EQ(p.until, kNow + 3600);
  EXPECT_EQ(reports().size(), sent);
  stopAndWait();
}

TEST_F(PauseTest, FirstPauseRefreshesTheOfferAndDefaultsToFifteenMinutes) {
  FakeService& svc = withService();
  svc.set([](auto& s) {
    s.down = true;  // the status loop's first refresh fails
    s.timedPause = true;
    s.startUntil = kNow + 900;
  });
  auto d = pairedDaemon();
  turnUntil([&] { return !svc.requests("/status").empty(); });
  turnFor(400ms);  // the refresh gives up
  svc.set([](auto& s) { s.down = false; });
  PauseOutcome p = pause(*d, 0);
  EXPECT_EQ(p.until, kNow + 900);
  ASSERT_FALSE(reports().empty());
  EXPECT_THAT(reports().back(), HasSubstr(R"("pause_minutes":15)"));
  EXPECT_EQ(*readFile(dir_.file("pause-prefs")), R"({"minutes":15,"offered":true})");
  stopAndWait();
}

TEST_F(PauseTest, TimedPauseAnswers) {
  struct Case {
    const char* name;
    int startStatus;
    int64_t startUntil;
    int64_t statusUntil;  // what GET /status then says
    bool down;
    int64_t wantUntil;
    const Error* wantError;
    const char* wantLog;
  } cases[] = {
      {"502, but the pause runs", 502, 0, kNow + 900, false, kNow + 900, nullptr, ""},
      {"502 and no pause", 502, 0, 0, false, 0, &noConnectionError(),
       "[agent] timed pause: no answer from Vorel (HTTP 502, and /status shows no pause); nothing paused\n"},
      {"409 with a running pause", 409, kNow + 600, 0, false, kNow + 600, nullptr, ""},
      {"200 with an end in the past", 200, kNow - 1, 0, false, 0, &pauseRefusedError(),
       "[agent] timed pause refused: HTTP 200 \n"},
      {"403", 403, 0, 0, false, 0, &timedPauseUnavailableError(), ""},
      {"unreachable", 200, kNow + 900, 0, true, 0, &noConnectionError(), "[agent] timed pause: no answer from Vorel ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService& svc = withService();
    svc.reset();
    svc.set([&](auto& s) {
      s.timedPause = true;
      s.startStatus = c.startStatus;
      s.startUntil = c.startUntil;
    });
    callerStop_ = std::make_unique<OneShot>();
    result_.reset();
    log_.clear();
    auto d = pairedDaemon();
    turnUntil([&] { return d->TimedPauseOffered(); });  // the status loop's first refresh: no pause runs
    svc.set([&](auto& s) {
      s.down = c.down;
      s.pauseUntil = c.statusUntil;
    });
    PauseOutcome p = await<PauseOutcome>([&] { return d->PauseFor(15); });
    EXPECT_EQ(p.until, c.wantUntil);
    if (c.wantError) {
      EXPECT_TRUE(p.error.is(*c.wantError)) << p.error.text();
      EXPECT_FALSE(p.paused);
    } else {
      EXPECT_FALSE(p.error) << p.error.text();
      EXPECT_TRUE(p.paused && p.reported);
    }
    EXPECT_THAT(log_.text(), HasSubstr(c.wantLog));
    stopAndWait();
  }
}

TEST_F(PauseTest, RefusalOf403SurvivesARestart) {
  FakeService& svc = withService();
  svc.set([](auto& s) {
    s.timedPause = true;
    s.startStatus = 403;
  });
  auto d = pairedDaemon();
  turnUntil([&] { return d->TimedPauseOffered(); });
  // Refreshes fail from now on: only the refusal can turn the offer off.
  svc.set([](auto& s) { s.statusStatus = 500; });
  EXPECT_TRUE(pause(*d, 15).error.is(timedPauseUnavailableError()));
  EXPECT_FALSE(d->TimedPauseOffered());
  EXPECT_EQ(*readFile(dir_.file("pause-prefs")), R"({"minutes":15})");
  // Minutes 0 now pauses untimed.
  PauseOutcome untimed = pause(*d, 0);
  EXPECT_TRUE(untimed.paused && untimed.reported);
  EXPECT_TRUE(d->currentProxy()->Paused());
  stopAndWait();

  // The next run, before any refresh, does not offer timed pauses.
  svc.set([](auto& s) { s.down = true; });
  callerStop_ = std::make_unique<OneShot>();
  result_.reset();
  auto again = pairedDaemon();
  EXPECT_FALSE(again->TimedPauseOffered());
  EXPECT_FALSE(again->status().TimedPause);
  stopAndWait();
}

// The fixture's clock with its wall reading set apart by hand, as a user or a time server sets it;
// the monotonic reading runs on untouched.
class HandSetClock : public Clock {
 public:
  explicit HandSetClock(const FakeClock& base) : base_(base) {}
  WallTime wall() const override { return base_.wall() + std::chrono::seconds(offset_.load()); }
  SteadyTime steady() const override { return base_.steady(); }
  void set(std::chrono::seconds offset) { offset_.store(offset.count()); }

 private:
  const FakeClock& base_;
  std::atomic<int64_t> offset_{0};
};

class PauseClockJumpTest : public PauseTest {
 protected:
  HandSetClock handSet_{clock_};  // outlives the daemons, which the fixture's teardown ends
};

TEST_F(PauseClockJumpTest, AJumpAsksForThePauseStatusAtOnce) {
  FakeService& svc = withService();
  svc.set([](auto& s) {
    s.timedPause = true;
    s.pauseUntil = kNow + 900;
  });
  auto d = pairedDaemon(1h);
  d->clock = &handSet_;
  turnUntil([&] { return d->timedView(kNow).until == kNow + 900; });  // the loop's first refresh
  // The health loop's ticks, by hand: its own come hourly here.
  auto tick = [&] { d->currentProxy()->onTick(); };
  tick();

  // Twenty minutes on, the service's answer is judged by this clock: the pause is over.
  handSet_.set(20min);
  tick();
  turnUntil([&] { return d->timedView(kNow).until == 0; });

  // Set back, the pause the service still runs is back at once, not at the next refresh.
  handSet_.set(0s);
  tick();
  turnUntil([&] { return d->timedView(kNow).until == kNow + 900; });
  stopAndWait();
}

// A pause recorded while the status question is out survives the answer, which says no pause runs
// and is older than it, however the wall clock moved meanwhile: not at all, a second on, or set
// back an hour (by the wall clock the pause then came before the question). A refresh asked after
// the pause does clear it.
TEST_F(PauseClockJumpTest, APauseRecordedWhileTheQuestionIsOutSurvivesItsAnswer) {
  FakeService& svc = withService();
  auto d = pairedDaemon(1h);
  d->clock = &handSet_;
  turnUntil([&] { return !svc.requests("/status").empty(); });  // the loop's own first refresh

  for (std::chrono::seconds move : {0s, 1s, std::chrono::seconds(-1h)}) {
    SCOPED_TRACE(move.count());
    svc.set([&](auto& s) {
      s.onStatus = [&] {
        handSet_.set(move);
        d->setServerPause(kNow + 900);
      };
    });
    ASSERT_FALSE(await<Error>([&] { return d->refreshServerStatus(); }));
    EXPECT_EQ(d->timedView(kNow).until, kNow + 900);

    svc.set([](auto& s) { s.onStatus = nullptr; });
    ASSERT_FALSE(await<Error>([&] { return d->refreshServerStatus(); }));
    EXPECT_EQ(d->timedView(kNow).until, 0);
    handSet_.set(0s);
  }
  stopAndWait();
}

TEST_F(PauseTest, TimedPauseEndsWithoutAnyAction) {
  withService();
  auto d = pairedDaemon();
  d->setServerPause(kNow + 60);
  EXPECT_TRUE(d->status().Paused);
  clock_.advance(61s);
  EXPECT_FALSE(d->status().Paused);
  EXPECT_EQ(d->status().PauseUntil, 0);
  stopAndWait();
}

TEST_F(PauseTest, EarlyEndOfATimedPause) {
  FakeService& svc = withService();
  auto d = pairedDaemon();
  d->setServerPause(kNow + 600);
  svc.set([](auto& s) { s.down = true; });
  PauseOutcome r = resume(*d);
  EXPECT_TRUE(r.error.is(resumeFailedError()));
  EXPECT_TRUE(r.paused);
  EXPECT_FALSE(r.reported);
  EXPECT_EQ(d->timedView(kNow).until, kNow + 600);

  svc.set([](auto& s) { s.down = false; });
  r = resume(*d);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.paused);
  EXPECT_TRUE(r.reported);
  EXPECT_EQ(d->timedView(kNow).until, 0);
  ASSERT_FALSE(reports().empty());
  EXPECT_EQ(reports().back(), R"({"on":true})");
  EXPECT_THAT(log_.text(), HasSubstr("[agent] timed pause ended early by the user\n"));
  stopAndWait();
}

TEST_F(PauseTest, UnpairedAgentRefusesEveryPauseAction) {
  auto d = makeDaemon();
  start(*d, std::nullopt);
  EXPECT_TRUE(pause(*d, 0).error.is(notPairedError()));
  EXPECT_TRUE(pause(*d, 15).error.is(notPairedError()));
  EXPECT_TRUE(resume(*d).error.is(notPairedError()));
  stopAndWait();
}

TEST_F(PauseTest, AStatusReadAcrossARePairingNeverMarksTheNewPairingDisowned) {
  FakeService& svc = withService();
  svc.set([](auto& s) { s.blockedStatus = 404; });  // the replaced identity is gone
  auto d = pairedDaemon();
  // The re-pairing lands between the status read's look at the client and at the count.
  d->betweenStatusReadsForTesting = [&] {
    d->betweenStatusReadsForTesting = nullptr;
    d->resetBlockedCountForTesting();
  };
  EXPECT_FALSE(d->status().Disowned);
  turnFor(300ms);
  EXPECT_TRUE(svc.requests("/blocked-volume").empty()) << "the replaced client asked about its identity";
  EXPECT_FALSE(d->status().Disowned);
  stopAndWait();
}

TEST_F(PauseTest, BlockedCountAppearsSurvivesAFailureAndTurnsDisowned) {
  FakeService& svc = withService();
  svc.set([](auto& s) { s.blocked = 1234; });
  auto d = pairedDaemon();
  Status first = d->status();
  EXPECT_FALSE(first.Blocked7dKnown) << "the first read never waits for the service";
  turnUntil([&] { return d->status().Blocked7dKnown; });
  EXPECT_EQ(d->status().Blocked7d, 1234);
  EXPECT_EQ(svc.requests("/blocked-volume").size(), 1u) << "one request per minute at most";

  svc.set([](auto& s) { s.down = true; });
  clock_.advance(61s);
  d->status();  // starts a refresh, which fails
  turnUntil([&] { return svc.requests("/blocked-volume").size() == 2; });
  turnFor(500ms);  // the refresh gives up
  EXPECT_TRUE(d->status().Blocked7dKnown);
  EXPECT_EQ(d->status().Blocked7d, 1234);

  svc.set([](auto& s) {
    s.down = false;
    s.blockedStatus = 404;
  });
  clock_.advance(61s);
  d->status();
  turnUntil([&] { return d->status().Disowned; });
  Status gone = d->status();
  EXPECT_FALSE(gone.Protected);
  EXPECT_FALSE(gone.Blocked7dKnown);
  EXPECT_EQ(gone.Blocked7d, 0);

  // A count arriving again ends the disowned state.
  svc.set([](auto& s) { s.blockedStatus = 200; });
  clock_.advance(61s);
  d->status();
  turnUntil([&] { return !d->status().Disowned && d->status().Blocked7dKnown; });
  stopAndWait();
}

}  // namespace
}  // namespace vorel
