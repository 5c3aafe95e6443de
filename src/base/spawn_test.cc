/*
 * Drives spawnReporting through coroutines that return or throw, each on its own io_context, and
 * compares the error text the callback received and how often it was called.
 */
#include "base/spawn.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace vorel {
namespace {

TEST(SpawnReporting, TheTasksErrorOrTheExceptionThatEndedIt) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Error>()> task;
    std::string want;  // "" for no error
  } cases[] = {
      {"success", []() -> asio::awaitable<Error> { co_return Error(); }, ""},
      {"an error", []() -> asio::awaitable<Error> { co_return makeError("listen udp: taken"); }, "listen udp: taken"},
      {"an exception", []() -> asio::awaitable<Error> {
         // The unreachable co_return below is what makes this lambda a coroutine, so the exception
         // travels through Asio instead of leaving a plain call.
         throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte");
         co_return Error();
       },
       "unexpected failure: [json.exception.type_error.316] invalid UTF-8 byte"},
      {"not a std::exception", []() -> asio::awaitable<Error> {
         throw 42;
         co_return Error();
       },
       "unexpected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<Error> got;
    // Counted apart from `got`, which a second call would silently overwrite.
    int calls = 0;
    spawnReporting(io.get_executor(), c.task, [&](Error err) {
      got = std::move(err);
      ++calls;
    });
    io.run();
    ASSERT_TRUE(got.has_value()) << "the waiter always hears of the end";
    EXPECT_EQ(got->text(), c.want);
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace vorel
