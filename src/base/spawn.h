// Starting a task whose end must be heard, whatever ends it. A coroutine spawned with
// `asio::detached` that throws simply stops: Asio swallows the exception, and whoever waits for the
// task's result waits forever — for the agent's root task, a process that looks alive and answers
// no DNS. spawnReporting turns such an end into an error the waiter gets like any other.
#pragma once

#include <exception>
#include <functional>

#include "base/asio.h"
#include "base/result.h"

namespace vorel {

// Runs `task` on `executor`; `done` gets its error (none on success), or "unexpected failure:
// <what>" when an exception ended it. `done` runs on the executor, exactly once. Defined here, not
// in base's library: clang 14 (the fuzz build) cannot compile it with its sanitizers ("Cannot
// represent a difference across sections"), and no fuzz target needs it.
inline void spawnReporting(asio::any_io_executor executor, std::function<asio::awaitable<Error>()> task,
                           std::function<void(Error)> done) {
  asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr thrown, Error err) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        err = errorf("unexpected failure: {}", e.what());
      } catch (...) {
        err = makeError("unexpected failure");
      }
    }
    done(std::move(err));
  });
}

}  // namespace vorel
