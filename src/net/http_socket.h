// The HTTPS client's socket calls and what its TLS needs of the system, one implementation per
// system (http_client_posix.cc, http_client_win.cc).
#pragma once

#include <curl/curl.h>

#include "base/asio.h"
#include "base/error.h"
#include "base/result.h"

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
using EngineStrand = asio::strand<asio::any_io_executor>;

// One of curl's sockets as the event loop watches it: waits for it to be readable or writable,
// completing on the engine's strand. The watch never closes the socket itself: curl does, through
// the engine's close callback, or (a connect attempt that failed before it was used) behind the
// engine's back, after which the descriptor's number may come back for another socket. Letting go
// on destruction keeps a stale watch from closing that other one.
//
// Linux: Asio's epoll waits are edge-triggered, so a wait started after the socket became ready
// can sleep through data already there. The engine therefore asks readyNow() after starting a
// wait, and acts on the socket at once when it is ready. Windows: the waits themselves see a
// socket that is ready already (a zero-byte receive, select for writing), so readyNow() answers
// nothing for them, except for what is polled. A socket curl made itself (its resolver thread's wake-up pair) is borrowed:
// on Windows it is not handed to Asio at all, which cannot give a socket back everywhere, and is
// polled instead.
class SocketWatch {
 public:
  explicit SocketWatch(const EngineStrand& strand);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Starts watching `socket` (of address family `family`); `owned`: opened by the engine for curl.
  Error watch(curl_socket_t socket, int family, bool owned);
  // The directions (CURL_POLL_IN / _OUT) the watch does not wait for: the engine checks them with
  // readyNow() on a short timer while curl wants them. Windows: writability always (Asio's wait for
  // it runs select on a thread of Asio's, which under wine stopped answering a client's connects
  // once an earlier client's loop had gone), and both for a borrowed socket.
  int polledBits() const;
  // Starts a wait for readability (write false) or writability; `done(error_code)` runs on the
  // strand. One of each at a time.
  template <typename Handler>
  void wait(bool write, Handler&& done);
  // CURL_CSELECT_IN / CURL_CSELECT_OUT bits of `wanted` (CURL_POLL_IN / _OUT) that the socket is
  // ready for now, without waiting; 0 where the waits need no such check.
  int readyNow(int wanted) const;
  // Ends the waits under way (they complete with operation_aborted).
  void cancel();
  // Stops watching without closing the socket; pending waits complete with operation_aborted.
  // False where the system cannot take a socket back from Asio (some Windows, wine): the watch
  // then still holds it, and close() is the way to end it.
  bool letGo();
  // Closes the socket through Asio (0, or 1 on failure), for a watch that could not let go.
  int close();

 private:
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  bool polled_ = false;
#ifdef _WIN32
  asio::basic_stream_socket<asio::ip::tcp, EngineStrand> io_;
#else
  int own_ = -1;  // the duplicate of curl's descriptor that io_ watches (http_client_posix.cc)
  asio::posix::basic_stream_descriptor<EngineStrand> io_;
#endif
};

template <typename Handler>
void SocketWatch::wait(bool write, Handler&& done) {
#ifdef _WIN32
  using Kind = asio::socket_base;
#else
  using Kind = asio::posix::descriptor_base;
#endif
  io_.async_wait(write ? Kind::wait_write : Kind::wait_read, std::forward<Handler>(done));
}

}  // namespace vorel::net
