// The parts of the network watch that are the same on every system: the texts of the changes, and
// the hand-over to the watcher's callback that must stop dead when the watch ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/network_watch_internal.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

IpAddress ip(const char* text) { return *parseIp(text); }

TEST(NetworkChangeText, NamesTheLinkOrItsNumber) {
  const LinkRef wlan{"wlan0", 3}, unnamed{"", 7}, none{"", 0};
  struct Row {
    std::string text, want;
  };
  const Row rows[] = {
      {linkChangeText(wlan, "up"), "link wlan0 up"},
      {linkChangeText(unnamed, "down"), "link 7 down"},
      {addressChangeText(ip("10.0.0.5"), true, wlan), "address 10.0.0.5 added on wlan0"},
      {addressChangeText(ip("2001:db8::5"), false, unnamed), "address 2001:db8::5 removed from link 7"},
      {routeChangeText(ip("0.0.0.0"), 0, ip("10.0.0.1"), "added", wlan), "default route via 10.0.0.1 added on wlan0"},
      {routeChangeText(ip("::"), 0, ip("fe80::1"), "removed", unnamed), "default route via fe80::1 removed from link 7"},
      {routeChangeText(ip("10.1.0.0"), 16, std::nullopt, "changed", wlan), "route 10.1.0.0/16 changed on wlan0"},
      {routeChangeText(ip("0.0.0.0"), 0, std::nullopt, "added", none), "default route added"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.want);
}

class ChangeDeliveryTest : public testing::Test {
 protected:
  asio::io_context io_;
  std::vector<std::string> seen_;  // the io_context's thread only
};

TEST_F(ChangeDeliveryTest, CallsOnTheExecutorInOrderUntilStopped) {
  auto delivery = std::make_shared<ChangeDelivery>(io_.get_executor(), [&](std::string d) {
    EXPECT_TRUE(io_.get_executor().running_in_this_thread());
    seen_.push_back(std::move(d));
  });
  // Posted from a system thread, as on Windows.
  std::thread([&] {
    delivery->post("link eth0 down");
    delivery->post("link eth0 up");
  }).join();
  io_.run();
  EXPECT_THAT(seen_, ElementsAre("link eth0 down", "link eth0 up"));

  // Already posted when the watch stops: never delivered.
  delivery->post("link eth0 down");
  delivery->stop();
  delivery->post("link eth0 up");
  delivery->deliver("route 10.1.0.0/16 added on eth0");
  io_.restart();
  io_.run();
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(ChangeDeliveryTest, TheCallbackMayEndItsOwnWatchAndIsReleasedWhenItReturns) {
  auto held = std::make_shared<int>(0);  // stands for what the callback keeps alive
  std::shared_ptr<ChangeDelivery> delivery;
  delivery = std::make_shared<ChangeDelivery>(io_.get_executor(), [&, held](std::string d) {
    seen_.push_back(std::move(d));
    delivery->stop();
  });
  delivery->post("link eth0 down");
  delivery->post("link eth0 up");
  io_.run();
  EXPECT_THAT(seen_, ElementsAre("link eth0 down"));
  EXPECT_EQ(held.use_count(), 1) << "the callback was released";
}

TEST_F(ChangeDeliveryTest, StopWaitsForACallUnderWayOnAnotherThread) {
  std::atomic<bool> entered{false}, stopping{false}, finished{false};
  auto delivery = std::make_shared<ChangeDelivery>(io_.get_executor(), [&](std::string) {
    entered = true;
    for (int i = 0; i < 500 && !stopping; ++i) std::this_thread::sleep_for(1ms);
    // Long enough that a stop() that did not wait would be seen returning before this call ends.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  delivery->post("link eth0 down");
  std::thread runner([&] { io_.run(); });
  for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  stopping = true;
  delivery->stop();
  EXPECT_TRUE(finished);
  runner.join();
}

}  // namespace
}  // namespace vorel
