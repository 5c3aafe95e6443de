// The check of a TLS server's certificate against the Windows certificate store: its chain to a
// trusted root (the computer's and the user's roots, enterprise ones among them), its dates, its
// use for TLS servers and the host name, by the system's own SSL policy.
//
// The HTTPS client runs it on every connection before a request is sent (http_client_win.cc):
// Schannel's own validation during the handshake is what Windows relies on, but wine's Schannel
// validates nothing, and this check is the same code on both, so a test under wine shows a wrong
// certificate refused.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string_view>

#include "base/error.h"

namespace vorel::net {

struct CertificateCheckSettings {
  // The chain engine whose roots are trusted; null is the current user's (on the service, SYSTEM's),
  // which holds the computer's roots too. Tests give one with roots of their own.
  HCERTCHAINENGINE engine = nullptr;
  // The time the certificate must be valid at; null is now.
  const FILETIME* at = nullptr;
};

// No error when `certificate` (with the intermediates of its own store, as the server sent them)
// chains to a trusted root, is valid at the time, may serve TLS servers and names `host`.
// Never waits on the network: nothing missing is fetched (the engine thread calls it, and a fetch
// would look names up through the agent itself), so only what the store and its caches hold counts.
Error verifyServerCertificate(PCCERT_CONTEXT certificate, std::string_view host, CertificateCheckSettings settings = {});

}  // namespace vorel::net
