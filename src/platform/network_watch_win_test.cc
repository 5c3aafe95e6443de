// The network watch's registrations with the IP Helper. Wine accepts them but may never call back,
// so what is checked here is the watch's life: it starts, and its end (which cancels the
// registrations, waiting for callbacks under way) returns.
#include <gtest/gtest.h>

#include "platform/network_watch.h"

namespace vorel {
namespace {

TEST(NetworkWatchWin, RegistersAndEndsCleanly) {
  asio::io_context io;
  int calls = 0;
  auto watch = watchNetwork(io.get_executor(), [&](std::string) { ++calls; });
  ASSERT_TRUE(watch) << watch.error().text();
  io.poll();
  watch->reset();
  // Whatever a callback posted before the end is dropped.
  const int before = calls;
  io.restart();
  io.poll();
  EXPECT_EQ(calls, before);
}

}  // namespace
}  // namespace vorel
