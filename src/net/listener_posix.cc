#include "net/listener.h"

namespace vorel::net {

void holdListenerAddress(asio::ip::tcp::acceptor& listener, boost::system::error_code& ec) {
  listener.set_option(asio::socket_base::reuse_address(true), ec);
}

}  // namespace vorel::net
