// The HTTPS client's socket calls and what its TLS needs of the system, one implementation per
// system (http_client_posix.cc, http_client_win.cc).
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace vorel::net {

// A socket for curl to connect, not inherited by the programs the agent starts.
curl_socket_t openTransferSocket(int family, int type, int protocol);

// Closes a socket openTransferSocket made; 0, or 1 when it failed (curl's convention).
int closeTransferSocket(curl_socket_t socket);

// Whether the socket's TCP connect has completed (it has a peer).
bool socketConnected(curl_socket_t socket);

// Holds the socket's small writes back (on) until they are let go (off), so that several leave in
// one segment. Does nothing where the system has no such switch.
void holdSends(curl_socket_t socket, bool on);

// Sets a new handle up to check the server's certificate itself, on each connection before a request
// is sent on it, where the system's TLS cannot be relied on to (wine's Schannel validates nothing).
// Does nothing where curl's TLS verifies the chain and the name in the handshake (OpenSSL).
void checkServerBeforeSending(CURL* easy);

// Why that check stopped the handle's exchange (curl then reports CURLE_ABORTED_BY_CALLBACK), or no
// error; asked once, on the engine's thread, when the exchange ends.
Error takeServerRefusal(CURL* easy);

}  // namespace vorel::net
