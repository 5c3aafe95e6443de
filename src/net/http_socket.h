// The HTTPS client's socket calls, one implementation per system (http_client_posix.cc,
// http_client_win.cc).
#pragma once

#include <curl/curl.h>

namespace vorel::net {

// A socket for curl to connect, not inherited by the programs the agent starts.
curl_socket_t openTransferSocket(int family, int type, int protocol);

// Whether the socket's TCP connect has completed (it has a peer).
bool socketConnected(curl_socket_t socket);

}  // namespace vorel::net
