#include <winsock2.h>

#include "net/listener.h"

namespace vorel::net {

namespace {
// Asio names SO_REUSEADDR but not Windows' own option; its boolean option type takes any.
using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
}  // namespace

void holdListenerAddress(asio::ip::tcp::acceptor& listener, boost::system::error_code& ec) {
  // A new socket has SO_REUSEADDR off: it is simply never set.
  listener.set_option(ExclusiveAddressUse(true), ec);
}

}  // namespace vorel::net
