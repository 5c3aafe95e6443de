#include "net/listener.h"

#include <gtest/gtest.h>

namespace vorel::net {
namespace {

const asio::ip::tcp::endpoint kAnyLoopbackPort(asio::ip::make_address("127.0.0.1"), 0);

// A listener opened as the agent opens its own.
boost::system::error_code listenAt(asio::ip::tcp::acceptor& listener, const asio::ip::tcp::endpoint& at) {
  boost::system::error_code ec;
  listener.open(at.protocol(), ec);
  if (!ec) holdListenerAddress(listener, ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

TEST(Listener, AnotherSocketCannotTakeItsAddress) {
  asio::io_context io;
  asio::ip::tcp::acceptor ours(io);
  ASSERT_FALSE(listenAt(ours, kAnyLoopbackPort));
  // What a program taking the port over would do: ask to share the address, then bind it.
  asio::ip::tcp::acceptor intruder(io, asio::ip::tcp::v4());
  intruder.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  intruder.bind(ours.local_endpoint(), ec);
  EXPECT_TRUE(ec) << "a second socket bound the listener's own address";
}

TEST(Listener, ItsAddressCanBeTakenAgainOnceItAndItsConnectionsHaveClosed) {
  asio::io_context io;
  asio::ip::tcp::endpoint at;
  {
    asio::ip::tcp::acceptor first(io);
    ASSERT_FALSE(listenAt(first, kAnyLoopbackPort));
    at = first.local_endpoint();
    asio::ip::tcp::socket client(io), accepted(io);
    client.connect(at);
    first.accept(accepted);
    // The agent's side closes first, as a server ending its connections does: that side's end of
    // the connection stays in TIME_WAIT for a while.
    accepted.close();
    char byte;
    boost::system::error_code ended;
    client.read_some(asio::buffer(&byte, 1), ended);
    EXPECT_EQ(ended, asio::error::eof);
  }
  asio::ip::tcp::acceptor second(io);
  EXPECT_FALSE(listenAt(second, at));
}

}  // namespace
}  // namespace vorel::net
