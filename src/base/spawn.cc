/*
 * Runs a coroutine on an executor and gives its outcome to a callback, with exceptions converted
 * to Errors.
 */
#include "base/spawn.h"

#include <exception>

namespace vorel {

void spawnReporting(asio::any_io_executor executor, std::function<asio::awaitable<Error>()> task,
                    std::function<void(Error)> done) {
  asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr thrown, Error err) {
    // After a throw, err carries no result from the task and is replaced.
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
