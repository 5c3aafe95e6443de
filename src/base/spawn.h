// Starting a task whose end must be heard, whatever ends it. A coroutine spawned with
// `asio::detached` that throws simply stops: Asio swallows the exception, and whoever waits for the
// task's result waits forever — for the agent's root task, a process that looks alive and answers
// no DNS. spawnReporting turns such an end into an error the waiter gets like any other.
#pragma once

#include <functional>

#include "base/asio.h"
#include "base/result.h"

namespace vorel {

// Runs `task` on `executor`; `done` gets its error (none on success), or "unexpected failure:
// <what>" when an exception ended it. `done` runs on the executor, exactly once.
void spawnReporting(asio::any_io_executor executor, std::function<asio::awaitable<Error>()> task,
                    std::function<void(Error)> done);

}  // namespace vorel
