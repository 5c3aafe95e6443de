#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/http_socket.h"

// Schannel needs no exit-time care (unlike OpenSSL on Linux): it belongs to the system.

namespace vorel::net {

// WSA_FLAG_NO_HANDLE_INHERIT: a socket handle is inheritable by default, and a tool the agent
// starts would otherwise keep its connections open.
curl_socket_t openTransferSocket(int family, int type, int protocol) {
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int closeTransferSocket(curl_socket_t socket) { return ::closesocket(socket) == 0 ? 0 : 1; }

// Windows has no switch that holds a TCP socket's writes back and sends them when let go.
void holdSends(curl_socket_t, bool) {}

bool socketConnected(curl_socket_t socket) {
  sockaddr_storage peer{};
  int size = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace vorel::net
