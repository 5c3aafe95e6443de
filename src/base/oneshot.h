// OneShot: a signal released at most once, like a closed channel. Any number of coroutines, on any
// executors, may co_await wait(); all of them resume once release() is called, and waits that begin
// afterwards complete at once. released() tests it without waiting, waitFor() blocks a plain thread
// with a bound. A wait supports per-operation cancellation, so `co_await (s.wait() || timer)` works:
// the losing wait is withdrawn instead of lingering until release.
//
// Thread-safe; not copyable. The waiters' completion handlers are dispatched on their own executors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "base/asio.h"

namespace vorel {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot();

  // Releases the signal; true for the call that released it, false for every later call.
  bool release();
  bool released() const { return state_->released.load(std::memory_order_acquire); }

  // Completes with no error on release, or with operation_aborted when the wait is cancelled.
  template <typename Token = asio::default_completion_token_t<asio::any_io_executor>>
  auto asyncWait(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // Bind the completion to the waiter's own executor here, where its type is known, and
          // count the wait as outstanding work so that a run() with only waiters left keeps going.
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          // release() may run on a thread of its own. Once the completion is posted, the waiter's
          // context may run it, finish and be destroyed before that thread goes on, so nothing of
          // the context is touched after the post: the work guard travels inside the completion
          // (and ends on the context's own thread), and the post goes through an executor that
          // counts no work, whose copies do not reach into the context when they end.
          Handler complete([h = std::move(handler), work = std::move(work)](boost::system::error_code ec) mutable {
            auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
            asio::post(ex, [h = std::move(h), ec, work = std::move(work)]() mutable {
              work.reset();
              std::move(h)(ec);
            });
          });
          addWaiter(std::move(complete), slot);
        },
        token);
  }

  // For coroutines: co_await s.wait(); ends without error on release; throws when cancelled.
  asio::awaitable<void> wait() { co_await asyncWait(asio::use_awaitable); }

  // Blocks the calling thread until release or until `limit` passes; true when released.
  bool waitFor(std::chrono::nanoseconds limit) const;

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    uint64_t id;
    Handler handler;
  };
  // Shared with the cancellation handlers installed in waiters' slots, which may be emitted after
  // this OneShot is gone; they hold it weakly.
  struct State {
    std::atomic<bool> released{false};
    std::mutex mu;
    std::condition_variable cv;
    std::list<Waiter> waiters;
    uint64_t nextId = 0;
  };

  void addWaiter(Handler handler, asio::cancellation_slot slot);
  static void cancelWaiter(const std::weak_ptr<State>& weak, uint64_t id);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel
