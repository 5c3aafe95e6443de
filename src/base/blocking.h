// Running a blocking call (a tool the platform layer starts, a file written with fsync) without
// holding up the event loop: the call runs on a small pool of threads kept for such work, and the
// coroutine that asked resumes on its own executor with the value.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/asio.h"
#include "base/oneshot.h"

namespace vorel {

// Two threads: enough for the agent's few concurrent blocking calls (a pairing, a drift check).
// Never destroyed, so a call still running at exit cannot hold the process up in a destructor.
asio::thread_pool& blockingPool();

template <typename F>
asio::awaitable<std::invoke_result_t<F>> runBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  struct Slot {
    OneShot done;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  asio::post(blockingPool(), [slot, fn = std::move(fn)]() mutable {
    slot->value.emplace(fn());
    slot->done.release();  // publishes the value to the waiter
  });
  co_await slot->done.wait();
  co_return std::move(*slot->value);
}

}  // namespace vorel
