#include "base/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// A release on another thread posts the waiter's completion, and Asio wakes the sleeping loop thread
// after unlocking its queue: the waiter can run, its loop end and its context be destroyed while
// that post is still inside the context. ThreadSanitizer reports the overlap whenever the post's
// wake-up is not ordered before the destruction, whichever came first in the run.
TEST(OneShot, ContextMayEndWhileAnotherThreadReleases) {
  for (int round = 0; round < 20; ++round) {
    auto io = std::make_unique<asio::io_context>(1);
    OneShot s;
    std::atomic<bool> waiting{false};
    bool woken = false;
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          waiting = true;
          co_await s.wait();
          woken = true;
        },
        asio::detached);
    std::thread loop([&] { io->run(); });  // returns once the wait, its only work, has completed
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(1ms);  // lets the loop thread go to sleep in run()
    std::thread releaser([&] { s.release(); });
    loop.join();
    EXPECT_TRUE(woken);
    io.reset();
    releaser.join();
  }
}

// A wait whose context was destroyed before the release: its completion has nowhere to run, and
// the release must leave the freed context alone.
TEST(OneShot, ReleaseAfterTheWaitersContextIsGone) {
  OneShot s;
  {
    asio::io_context io;
    s.asyncWait(asio::bind_executor(io, [](boost::system::error_code) { ADD_FAILURE() << "ran without its context"; }));
  }
  std::thread releaser([&] { EXPECT_TRUE(s.release()); });
  releaser.join();
}

}  // namespace
}  // namespace vorel
