#include "net/http_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace vorel::net {
namespace {

// curl closes a failed connect's socket behind the engine's back and the number is handed out
// again at once, here to a socket another watch on the same loop waits on. Letting the stale watch
// go must leave that other watch hearing its socket.
TEST(SocketWatchLinux, LettingAStaleWatchGoLeavesTheSocketThatTookItsNumberWatched) {
  asio::io_context io;
  EngineStrand strand = asio::make_strand(io.get_executor());

  int first[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, first), 0);
  SocketWatch stale(strand);
  ASSERT_FALSE(stale.watch(first[0], AF_UNIX, false));
  std::optional<boost::system::error_code> staleDone;
  stale.wait(false, [&](boost::system::error_code ec) { staleDone = ec; });
  io.poll();
  const int number = first[0];
  ::close(first[0]);  // behind the watch's back
  ::close(first[1]);

  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, second), 0);
  ASSERT_EQ(second[0], number) << "the system did not hand the number out again; the case cannot be set up";
  SocketWatch fresh(strand);
  ASSERT_FALSE(fresh.watch(second[0], AF_UNIX, false));
  std::optional<boost::system::error_code> freshDone;
  fresh.wait(false, [&](boost::system::error_code ec) { freshDone = ec; });
  io.poll();

  EXPECT_TRUE(stale.letGo());
  io.poll();
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  io.run_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(freshDone.has_value()) << "the socket that took the stale watch's number is no longer watched";
  EXPECT_FALSE(*freshDone);

  EXPECT_TRUE(fresh.letGo());
  ::close(second[0]);
  ::close(second[1]);
}

}  // namespace
}  // namespace vorel::net
