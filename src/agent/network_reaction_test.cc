#include "agent/network_reaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChangeDebouncer, MergesChangesThatComeCloseTogether) {
  struct Change {
    int atMs;
    std::string what;
  };
  struct Reaction {
    int atMs;
    std::vector<std::string> changes;
    bool operator==(const Reaction&) const = default;
  };
  // A flapping link: down and up every 400 ms for 4 s.
  std::vector<Change> flapping;
  for (int i = 0; i <= 10; ++i) flapping.push_back({400 * i, i % 2 ? "link wlan0 up" : "link wlan0 down"});
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<Reaction> reactions;
  };
  const Case cases[] = {
      {"one change", {{0, "a"}}, {{500, {"a"}}}},
      {"each within 500 ms of the last", {{0, "a"}, {300, "b"}, {700, "c"}}, {{1200, {"a", "b", "c"}}}},
      {"repeats are told once",
       {{0, "link wlan0 down"}, {100, "link wlan0 up"}, {200, "link wlan0 down"}},
       {{700, {"link wlan0 down", "link wlan0 up"}}}},
      {"a pause longer than 500 ms", {{0, "a"}, {600, "b"}}, {{500, {"a"}}, {1100, {"b"}}}},
      {"never quiet: at most 2 s after the first",
       flapping,
       {{2000, {"link wlan0 down", "link wlan0 up"}}, {4000, {"link wlan0 up", "link wlan0 down"}},
        {4500, {"link wlan0 down"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SteadyTime t0{};
    ChangeDebouncer debouncer;
    std::vector<Reaction> got;
    // The reactions whose time has come by `now` run before a change that comes then.
    auto runDue = [&](SteadyTime now) {
      while (auto due = debouncer.due()) {
        if (*due > now) break;
        got.push_back({static_cast<int>((*due - t0) / 1ms), debouncer.take()});
      }
    };
    for (const Change& change : c.changes) {
      runDue(t0 + change.atMs * 1ms);
      debouncer.add(change.what, t0 + change.atMs * 1ms);
    }
    runDue(SteadyTime::max());
    EXPECT_EQ(got, c.reactions);
  }
}

// A reaction on a test loop whose clock moves only when the reaction waits: each wait ends at once
// with the fake clock at the time waited for, unless the test has a change come during it.
class NetworkReactionTest : public testing::Test {
 protected:
  void SetUp() override {
    NetworkReactions reactions{
        .dropConnections = [this] { steps_.push_back("drop at " + std::to_string(msSinceStart()) + "ms"); },
        .recheckDNS = [this] { steps_.push_back("DNS"); },
        .kickHealth = [this] { steps_.push_back("health"); },
    };
    NetworkReaction::Settings settings{.clock = &clock_, .waitUntil = [this](SteadyTime at) { return wait(at); }};
    reaction_ = std::make_unique<NetworkReaction>(io_.get_executor(), std::move(reactions), std::move(settings));
    asio::co_spawn(io_, reaction_->run(stop_), [this](std::exception_ptr) { ended_ = true; });
  }
  void TearDown() override {
    stop_->release();
    turnUntil([&] { return ended_; });
  }

  asio::awaitable<void> wait(SteadyTime at) {
    if (during_) {
      clock_.advance(during_->first);
      reaction_->changed(std::exchange(during_, std::nullopt)->second);
      co_return;
    }
    clock_.advance(at - clock_.steady());
    co_return;
  }
  int64_t msSinceStart() const { return (clock_.steady() - start_) / 1ms; }
  void turnUntil(const std::function<bool()>& until) {
    io_.restart();
    while (!until() && io_.run_one_for(5s) > 0) {
    }
  }

  LogCapture log_;
  FakeClock clock_;
  const SteadyTime start_ = clock_.steady();
  asio::io_context io_;
  std::shared_ptr<OneShot> stop_ = std::make_shared<OneShot>();
  std::unique_ptr<NetworkReaction> reaction_;
  bool ended_ = false;
  std::vector<std::string> steps_;
  // A change that comes this long into the next wait.
  std::optional<std::pair<std::chrono::milliseconds, std::string>> during_;
};

TEST_F(NetworkReactionTest, OneReactionForABurstInOrderThenOneLogLine) {
  reaction_->changed("link wlan0 down");
  reaction_->changed("link wlan0 up");
  reaction_->changed("link wlan0 down");
  turnUntil([&] { return steps_.size() == 3; });
  EXPECT_THAT(steps_, ElementsAre("drop at 500ms", "DNS", "health"));
  EXPECT_EQ(log_.text(),
            "2023/11/14 22:13:20 [agent] network changed (link wlan0 down; link wlan0 up) — dropped pooled "
            "connections; checking system DNS, the service and the OS-resolver probe now\n");

  // Later changes make a reaction of their own.
  reaction_->changed("woke from sleep (the wall clock moved 1m3s more than the monotonic clock)");
  turnUntil([&] { return steps_.size() == 6; });
  EXPECT_EQ(steps_[3], "drop at 1000ms");
}

TEST_F(NetworkReactionTest, AChangeWhileWaitingPutsTheReactionOff) {
  during_.emplace(300ms, "address 10.0.0.5 added on wlan0");
  reaction_->changed("link wlan0 up");
  turnUntil([&] { return steps_.size() == 3; });
  EXPECT_EQ(steps_[0], "drop at 800ms");
  EXPECT_THAT(log_.text(), testing::HasSubstr("(link wlan0 up; address 10.0.0.5 added on wlan0)"));
}

TEST_F(NetworkReactionTest, StoppingDropsWaitingChanges) {
  reaction_->changed("link wlan0 down");
  stop_->release();
  turnUntil([&] { return ended_; });
  EXPECT_TRUE(ended_);
  EXPECT_THAT(steps_, IsEmpty());
  EXPECT_EQ(log_.text(), "");
}

TEST(NetworkReactionTimer, ReactsOnTheExecutorsOwnTimer) {
  LogCapture log;
  asio::io_context io;
  int reactions = 0;
  NetworkReaction reaction(io.get_executor(), {.kickHealth = [&] { ++reactions; }}, {.quiet = 20ms, .longest = 100ms});
  auto stop = std::make_shared<OneShot>();
  bool ended = false;
  asio::co_spawn(io, reaction.run(stop), [&](std::exception_ptr) { ended = true; });
  reaction.changed("link wlan0 up");
  while (reactions == 0 && io.run_one_for(5s) > 0) {
  }
  EXPECT_EQ(reactions, 1);
  stop->release();
  io.restart();
  while (!ended && io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(ended);
}

TEST(ClockJumpDetector, TellsWhenTheWallClockLeavesTheMonotonicOne) {
  struct Case {
    std::string name;
    std::chrono::milliseconds wall, steady;  // how far each clock moved since the last sample
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"a health tick", 15s, 15s, std::nullopt},
      {"drift within the threshold", 24s, 15s, std::nullopt},
      {"10.9 s is not more than 10 s", 25900ms, 15s, std::nullopt},
      {"a resume from sleep", 78s, 15s, "woke from sleep (the wall clock moved 1m3s more than the monotonic clock)"},
      {"the wall clock set back", -105s, 15s, "the wall clock went back 2m0s"},
      {"the wall clock standing still", 0s, 15s, "the wall clock went back 15s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WallTime wall0 = WallTime(1700000000s);
    const SteadyTime steady0 = SteadyTime(1000s);
    ClockJumpDetector detector;
    EXPECT_EQ(detector.sample(wall0, steady0), std::nullopt) << "the first sample has nothing to compare with";
    EXPECT_EQ(detector.sample(wall0 + c.wall, steady0 + c.steady), c.told);
    // The next ordinary tick is measured from this sample, jump or not.
    EXPECT_EQ(detector.sample(wall0 + c.wall + 15s, steady0 + c.steady + 15s), std::nullopt);
  }
}

}  // namespace
}  // namespace vorel
