// How the agent's listening TCP sockets (the DNS server's on port 53, the status service's) hold
// their address against other programs on the computer. A listener is opened, given this option,
// then bound.
//
// On Linux it sets SO_REUSEADDR: the agent binds again at once over connections of its last run
// that are still in TIME_WAIT, and Linux never lets a second socket bind an address a listening
// socket holds, whatever that socket's options. On Windows SO_REUSEADDR means far more: any later
// socket that sets it too may bind the same address and port, with no privilege at all, and take
// the connections meant for the agent. There the listener sets SO_EXCLUSIVEADDRUSE instead and
// not SO_REUSEADDR: every other bind of its address is refused while it is open. The price, as
// Windows documents it, is that its own next listener may not bind while a connection it accepted
// is still open; the DNS server's shutdown closes every connection before a swap binds again.
#pragma once

#include "base/asio.h"

namespace vorel::net {

// Sets the option on `listener`, opened and not yet bound; `ec` tells a failure.
void holdListenerAddress(asio::ip::tcp::acceptor& listener, boost::system::error_code& ec);

}  // namespace vorel::net
