#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_socket.h"

namespace vorel::net {
namespace {

// An exchange is never cancelled, only abandoned, so an engine thread may still be inside a TLS
// exchange while the process exits; OpenSSL's exit-time cleanup would then free what that thread
// is using and crash the exit. The option only counts at OpenSSL's first initialisation, hence a
// static initializer.
[[maybe_unused]] const int kNoOpenSslCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

curl_socket_t openTransferSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int closeTransferSocket(curl_socket_t socket) { return ::close(socket) == 0 ? 0 : 1; }

// TCP_CORK: the kernel sends what was held as soon as it is let go.
void holdSends(curl_socket_t socket, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool socketConnected(curl_socket_t socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// OpenSSL, through curl, verifies the chain against the CA bundle and the name in the handshake.
void checkServerBeforeSending(CURL*) {}
Error takeServerRefusal(CURL*) { return Error(); }

}  // namespace vorel::net
