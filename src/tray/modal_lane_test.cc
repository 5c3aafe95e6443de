#include "tray/modal_lane.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace vorel {
namespace {

using namespace std::chrono_literals;

// What the steps did, from the lane's thread, read by the test's.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
    changed.notify_all();
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 5s, [&] { return steps.size() >= n; });
    return steps;
  }
};

TEST(ModalLane, AnOpenBoxNeverHoldsTheCallerAndTheNextWaitsItsTurn) {
  Seen seen;
  std::promise<void> closed;
  std::shared_future<void> userCloses = closed.get_future().share();
  {
    ModalLane lane;
    lane.run([&] {
      seen.add("first opens");
      userCloses.wait();
      seen.add("first closed");
    });
    lane.run([&] { seen.add("second"); });
    // Both handed over while the first box is open; the second is not shown over it.
    EXPECT_EQ(seen.waitFor(1), std::vector<std::string>{"first opens"});
    closed.set_value();
    EXPECT_EQ(seen.waitFor(3), (std::vector<std::string>{"first opens", "first closed", "second"}));
  }
}

TEST(ModalLane, ABoxLeftOpenDoesNotHoldTheEnd) {
  Seen seen;
  auto closed = std::make_shared<std::promise<void>>();
  const auto start = std::chrono::steady_clock::now();
  {
    ModalLane lane(50ms);
    lane.run([&seen, userCloses = closed->get_future().share()] {
      seen.add("open");
      userCloses.wait();
    });
    ASSERT_EQ(seen.waitFor(1).size(), 1u);
    lane.run([&seen] { seen.add("never shown: the lane is ending"); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(seen.waitFor(1), std::vector<std::string>{"open"});
  closed->set_value();  // the let-go thread ends by itself, and runs nothing more
}

}  // namespace
}  // namespace vorel
