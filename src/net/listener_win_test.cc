// The option a listener holds its address with on Windows, read back from a real socket.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "net/listener.h"

namespace vorel::net {
namespace {

int socketOption(asio::ip::tcp::acceptor& socket, int name) {
  int value = -1;
  int size = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size), 0);
  return value;
}

TEST(ListenerWin, HoldsItsAddressExclusivelyAndNeverAsksToShareIt) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::v4());
  boost::system::error_code ec;
  holdListenerAddress(listener, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(socketOption(listener, SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(socketOption(listener, SO_REUSEADDR), 0);
}

}  // namespace
}  // namespace vorel::net
