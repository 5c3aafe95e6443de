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

namespace vorel::net {

SocketWatch::SocketWatch(const EngineStrand& strand) : io_(strand) {}

SocketWatch::~SocketWatch() {
  if (letGo()) return;
  // A socket Asio cannot give back, and that curl may already have closed (its number perhaps in
  // use again): the object is left alive rather than let it close that number.
  new asio::basic_stream_socket<asio::ip::tcp, EngineStrand>(std::move(io_));
}

Error SocketWatch::watch(curl_socket_t socket, int family, bool owned) {
  socket_ = socket;
  if (!owned) {
    polled_ = true;
    return Error();
  }
  boost::system::error_code ec;
  io_.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket, ec);
  if (ec) {
    socket_ = CURL_SOCKET_BAD;
    return errorf("could not watch a socket: {}", ec.message());
  }
  return Error();
}

int SocketWatch::polledBits() const { return polled_ ? CURL_POLL_IN | CURL_POLL_OUT : CURL_POLL_OUT; }

int SocketWatch::readyNow(int wanted) const {
  wanted &= polledBits();
  if (!wanted || socket_ == CURL_SOCKET_BAD) return 0;
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (wanted & CURL_POLL_IN) FD_SET(socket_, &readable);
  if (wanted & CURL_POLL_OUT) FD_SET(socket_, &writable);
  FD_SET(socket_, &failed);
  timeval now{0, 0};
  if (::select(0, &readable, &writable, &failed, &now) <= 0) return 0;
  int bits = 0;
  if (FD_ISSET(socket_, &readable)) bits |= CURL_CSELECT_IN;
  if (FD_ISSET(socket_, &writable)) bits |= CURL_CSELECT_OUT;
  if (FD_ISSET(socket_, &failed)) bits |= CURL_CSELECT_ERR;
  return bits;
}

void SocketWatch::cancel() {
  if (socket_ == CURL_SOCKET_BAD || polled_) return;
  boost::system::error_code ec;
  io_.cancel(ec);
}

bool SocketWatch::letGo() {
  if (socket_ == CURL_SOCKET_BAD) return true;
  if (polled_) {
    socket_ = CURL_SOCKET_BAD;
    return true;
  }
  boost::system::error_code ec;
  io_.release(ec);
  if (ec) return false;
  socket_ = CURL_SOCKET_BAD;
  return true;
}

int SocketWatch::close() {
  if (socket_ == CURL_SOCKET_BAD) return 0;
  socket_ = CURL_SOCKET_BAD;
  if (polled_) return 0;
  boost::system::error_code ec;
  io_.close(ec);
  return ec ? 1 : 0;
}

}  // namespace vorel::net
