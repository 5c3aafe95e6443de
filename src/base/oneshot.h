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

  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
};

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
          std::shared_ptr<PostGate> gate = PostGate::of(asio::query(work.get_executor(), asio::execution::context));
          using Pending = std::pair<decltype(handler), decltype(work)>;
          auto pending = std::make_unique<Pending>(std::move(handler), std::move(work));
          // release() may run on a thread of its own, and the waiter's context may be destroyed
          // meanwhile: the post runs under the context's gate, and the work guard travels inside
          // the completion (ending on the context's own thread).
          Handler complete(
              [pending = std::move(pending), gate = std::move(gate)](boost::system::error_code ec) mutable {
                const bool posted = gate->whileOpen([&] {
                  auto ex = asio::prefer(pending->second.get_executor(), asio::execution::outstanding_work.untracked);
                  asio::post(ex, [p = std::move(pending), ec]() mutable {
                    p->second.reset();
                    std::move(p->first)(ec);
                  });
                });
                // Destroying either would reach into the freed context: the guard ends its count
                // there, and a coroutine's frame posts its own destruction to its executor.
                if (!posted) keepForever(pending.release());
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
  // A completion whose context is gone: never run, never destroyed (leak checkers are told so).
  static void keepForever(const void* abandoned);
  static void cancelWaiter(const std::weak_ptr<State>& weak, uint64_t id);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel
