// For tests: runs one coroutine on a test's io_context, turning the loop until it has finished
// (or until nothing is left to run for 10 s), and returns its value.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/asio.h"

namespace vorel::net {

template <typename T>
T runToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  while (!out && io.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_TRUE(out.has_value()) << "the coroutine never finished";
  return std::move(*out);
}

}  // namespace vorel::net
