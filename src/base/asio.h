// The one way into Boost.Asio. Asio 1.81 under GCC 12 in C++20 mode uses std::exchange without
// including <utility>, so that header must come first.
//
// GCC 12 miscompiles aggregate temporaries inside a co_await expression (`co_await f({.a = 1})`
// or `co_await f(Req{...})` frees memory it does not own). In coroutines, name such values first
// and move them in: `Req req{.a = 1}; co_await f(std::move(req));`. The same goes for a
// conditional expression choosing between two awaitables: name the chosen one first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vorel {
namespace asio = boost::asio;
}  // namespace vorel
