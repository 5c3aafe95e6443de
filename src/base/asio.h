// The one way into Boost.Asio. Asio 1.81 under GCC 12 in C++20 mode uses std::exchange without
// including <utility>, so that header must come first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vorel {
namespace asio = boost::asio;
}  // namespace vorel
