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
#include <tuple>
#include <utility>

#include "base/asio.h"

namespace vorel {

// Guards posts into one execution context from threads the context does not own. Asio's post
// wakes a sleeping loop thread after it has unlocked the queue, so the context can run what was
// posted, end its loop and be destroyed while the posting thread is still inside it. The gate
// belongs to its context (a service, destroyed before the context's scheduler) and is closed
// there under the lock every post holds: a post either ends before the context goes, or finds the
// gate closed and touches nothing of it. Closing waits only for posts under way, never for the
// work that may post later.
//
// The gate also holds the work that waiters from other threads count on the context, as one
// tracked executor while any is waiting: an outstanding work count left when the context goes
// holds some schedulers' shutdown up for good (Windows' waits for it to reach zero), so the gate
// gives the work up as the context shuts down, before the scheduler's own shutdown.
class PostGate {
 public:
  static std::shared_ptr<PostGate> of(asio::execution_context& context);

  // Calls post() under the gate's lock while the context lives; false, without calling it, after.
  template <typename F>
  bool whileOpen(F&& post) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::forward<F>(post)();
    return true;
  }

  // One waiter's share of the context's work, ended by destroying it (on the context's thread,
  // or anywhere once the context has shut down).
  class Work {
   public:
    Work(std::shared_ptr<PostGate> gate, const asio::any_io_executor& ex);
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work();
    PostGate& gate() const { return *gate_; }

   private:
    std::shared_ptr<PostGate> gate_;
  };

  void close();
  // The context is shutting down: the waiters' work is given up and no more is counted.
  void stopCounting();

  // A completion whose context is gone: never run, never destroyed (leak checkers are told so).
  static void abandon(const void* completion);

 private:
  std::mutex mu_;
  bool closed_ = false;
  bool counting_ = true;
  int waiting_ = 0;
  asio::any_io_executor tracked_;
};

// Wraps `handler` (a completion waiting on its own executor) for a caller on another thread: the
// wrapper may be called from any thread, and posts the handler's call to that executor under its
// context's gate. Until then the wait counts as work on the context, through the gate, so a run()
// with only such waits left keeps going, and the count is given up when the context shuts down.
// A call that finds the context gone keeps the handler, neither run nor destroyed: destroying it
// would reach into the freed context (a coroutine's frame posts its own destruction there).
template <typename... Args, typename Handler>
asio::any_completion_handler<void(Args...)> postedUnderGate(Handler handler) {
  // The executor is bound here, where the handler's type is known; the work travels inside the
  // completion and ends on the context's own thread.
  auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked);
  auto work =
      std::make_unique<PostGate::Work>(PostGate::of(asio::query(ex, asio::execution::context)), asio::any_io_executor(ex));
  using Pending = std::tuple<Handler, decltype(ex), std::unique_ptr<PostGate::Work>>;
  auto pending = std::make_unique<Pending>(std::move(handler), ex, std::move(work));
  return [pending = std::move(pending)](Args... args) mutable {
    PostGate& gate = std::get<2>(*pending)->gate();
    const bool posted = gate.whileOpen([&] {
      auto to = std::get<1>(*pending);
      asio::post(to, [p = std::move(pending), ... args = std::move(args)]() mutable {
        std::get<2>(*p).reset();
        std::move(std::get<0>(*p))(std::move(args)...);
      });
    });
    if (!posted) PostGate::abandon(pending.release());
  };
}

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
          auto slot = asio::get_associated_cancellation_slot(handler);
          // release() may run on a thread of its own, and the waiter's context may be destroyed
          // meanwhile.
          addWaiter(postedUnderGate<boost::system::error_code>(std::move(handler)), slot);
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
