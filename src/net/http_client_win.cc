#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h in.
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "net/http_socket.h"
#include "net/peer_verdicts.h"
#include "net/server_certificate_win.h"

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

namespace {

// Shared by every client's engine thread; made once and never destroyed, since an engine thread
// may still be in a check while the process exits.
struct ServerChecks {
  std::mutex mu;
  PeerVerdicts verdicts;                  // under mu
  std::map<CURL*, Error> refusals;        // under mu; taken when the exchange ends
};

ServerChecks& serverChecks() {
  static ServerChecks* checks = new ServerChecks;
  return *checks;
}

// The scheme and host of the URL the handle is about to send to (after any redirect).
struct Target {
  bool tls = false;
  std::string host;
};

Result<Target> targetOf(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) {
    return makeError("no URL to check the server's certificate for");
  }
  CURLU* parsed = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  Target out{.tls = ok && toLower(scheme) == "https", .host = ok ? host : ""};
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  if (!ok) return makeError("no URL to check the server's certificate for");
  return out;
}

bool pastEnd(PCCERT_CONTEXT certificate) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return ::CompareFileTime(&now, &certificate->pCertInfo->NotAfter) > 0;
}

// The connection's TLS session is up (curl calls this once it is, new or kept, before it sends the
// request): its server's certificate is verified for the URL's host, or the request is never sent.
Error checkServer(CURL* easy) {
  Result<Target> target = targetOf(easy);
  if (!target) return target.error();
  if (!target->tls) return Error();
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals) {
    return errorf("server certificate for {} refused: no TLS session to read it from", target->host);
  }
  PCCERT_CONTEXT certificate = nullptr;
  const SECURITY_STATUS read = ::QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals),
                                                         SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (read != SEC_E_OK || !certificate) {
    return errorf("server certificate for {} refused: it could not be read (0x{:08X})", target->host,
                  static_cast<unsigned long>(read));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
  ServerChecks& checks = serverChecks();
  const auto now = PeerVerdicts::Clock::now();
  bool known;
  {
    std::lock_guard lock(checks.mu);
    known = checks.verdicts.verified(target->host, bytes, now);
  }
  Error refused;
  // A verdict is kept a few minutes, but never past the certificate's own end.
  if (!known || pastEnd(certificate)) {
    refused = verifyServerCertificate(certificate, target->host);
    if (!refused) {
      std::lock_guard lock(checks.mu);
      checks.verdicts.remember(target->host, bytes, now);
    }
  }
  ::CertFreeCertificateContext(certificate);
  return refused;
}

int beforeRequest(void* easy, char*, char*, int, int) {
  Error refused = checkServer(static_cast<CURL*>(easy));
  if (!refused) return CURL_PREREQFUNC_OK;
  ServerChecks& checks = serverChecks();
  std::lock_guard lock(checks.mu);
  checks.refusals.insert_or_assign(static_cast<CURL*>(easy), refused);
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

// Schannel validates the chain and the name in the handshake on Windows, but wine's does not, and a
// refusal nobody can see in a test is one nobody knows works. So the server is verified here too,
// by the same system policy, where curl hands over a connection that is up and nothing of the
// request (its URL, the device's key, a DNS query) has left yet.
void checkServerBeforeSending(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &beforeRequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, easy);
}

Error takeServerRefusal(CURL* easy) {
  ServerChecks& checks = serverChecks();
  std::lock_guard lock(checks.mu);
  auto it = checks.refusals.find(easy);
  if (it == checks.refusals.end()) return Error();
  Error refused = it->second;
  checks.refusals.erase(it);
  return refused;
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
