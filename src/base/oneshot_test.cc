#include "base/oneshot.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorel {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(OneShot, ReleasedAtMostOnce) {
  OneShot s;
  EXPECT_FALSE(s.released());
  EXPECT_FALSE(s.waitFor(1ms));
  EXPECT_TRUE(s.release());
  EXPECT_FALSE(s.release());
  EXPECT_TRUE(s.released());
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(OneShot, WakesEveryWaiterAcrossThreads) {
  asio::io_context io;
  OneShot s;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await s.wait();
      ++woken;
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  std::thread releaser([&] { s.release(); });
  releaser.join();
  io.run_for(1s);
  EXPECT_EQ(woken, 3);
  // A wait that starts after the release completes at once.
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await s.wait(); ++woken; }, asio::detached);
  io.run_for(1s);
  EXPECT_EQ(woken, 4);
}

TEST(OneShot, LosingWaitIsWithdrawn) {
  asio::io_context io;
  OneShot s;
  bool timerWon = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto which = co_await (s.wait() || t.async_wait(asio::use_awaitable));
    timerWon = which.index() == 1;
  }, asio::detached);
  // Without cancellation support the select would wait for the release that never comes.
  io.run_for(2s);
  EXPECT_TRUE(timerWon);
  EXPECT_TRUE(io.stopped());
}

TEST(OneShot, DestructionEndsPendingWaits) {
  asio::io_context io;
  bool aborted = false;
  {
    OneShot s;
    s.asyncWait(asio::bind_executor(io, [&](boost::system::error_code ec) {
      aborted = ec == asio::error::operation_aborted;
    }));
  }
  io.run_for(1s);
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace vorel
