#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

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

SocketWatch::SocketWatch(const EngineStrand& strand) : io_(strand) {}

SocketWatch::~SocketWatch() { letGo(); }

// Asio watches a descriptor of its own for curl's socket, a duplicate that only the watch closes.
// curl closes a failed connect's socket behind the close callback, and its number comes back at
// once, perhaps for another client's socket on the same loop: a watch on curl's number itself would
// then, when let go, take that other socket out of epoll, and its connection would hear nothing
// more. The duplicate keeps the watch's registration its own whatever becomes of curl's number.
Error SocketWatch::watch(curl_socket_t socket, int, bool) {
  const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errorf("could not watch a socket: {}", std::system_category().message(errno));
  boost::system::error_code ec;
  io_.assign(own, ec);
  if (ec) {
    ::close(own);
    return errorf("could not watch a socket: {}", ec.message());
  }
  own_ = own;
  socket_ = socket;
  return Error();
}

int SocketWatch::polledBits() const { return 0; }

int SocketWatch::readyNow(int wanted) const {
  pollfd p{.fd = own_, .events = 0, .revents = 0};
  if (wanted & CURL_POLL_IN) p.events |= POLLIN;
  if (wanted & CURL_POLL_OUT) p.events |= POLLOUT;
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return 0;
  int bits = 0;
  if (p.revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
  if (p.revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
  return bits;
}

void SocketWatch::cancel() {
  if (socket_ == CURL_SOCKET_BAD) return;
  boost::system::error_code ec;
  io_.cancel(ec);
}

bool SocketWatch::letGo() {
  if (socket_ == CURL_SOCKET_BAD) return true;
  socket_ = CURL_SOCKET_BAD;
  io_.release();
  ::close(own_);  // the duplicate only: curl's own descriptor is curl's to close
  own_ = -1;
  return true;
}

int SocketWatch::close() {
  if (socket_ == CURL_SOCKET_BAD) return 0;
  socket_ = CURL_SOCKET_BAD;
  own_ = -1;
  boost::system::error_code ec;
  io_.close(ec);
  return ec ? 1 : 0;
}

}  // namespace vorel::net
