#include "net/server_certificate_win.h"

#include <string>

namespace vorel::net {
namespace {

// Host names reach here as the URL holds them: ASCII (no IDN in this build), an IPv6 literal in
// brackets.
std::wstring wideHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::wstring(host.begin(), host.end());
}

// What the SSL policy's answer means, in words a log reader can act on.
std::string reasonOf(DWORD status) {
  switch (status) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "it is issued by a certificate authority this computer does not trust";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "its chain does not lead to a certificate authority this computer trusts";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "it is issued for another name";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "it has expired or is not valid yet";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "it is not issued for a TLS server";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "it has been revoked";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "its signature does not verify";
    default:
      return "the system's SSL policy refuses it";
  }
}

// What a chain's own trust status refuses outright, as the system's SSL policy does on Windows.
// wine 8's policy lets a partial chain through (an issuer found nowhere, not even the server's
// intermediates): only its trust status says so. Revocation is not asked for here.
DWORD chainRefusal(DWORD trust) {
  struct Bit {
    DWORD trust;
    HRESULT status;
  } kBits[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
      {CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
  };
  for (const Bit& b : kBits) {
    if (trust & b.trust) return static_cast<DWORD>(b.status);
  }
  return 0;
}

Error refused(std::string_view host, DWORD status) {
  return errorf("server certificate for {} refused: {} (0x{:08X})", host, reasonOf(status), status);
}

}  // namespace

Error verifyServerCertificate(PCCERT_CONTEXT certificate, std::string_view host, CertificateCheckSettings settings) {
  if (!certificate) return errorf("server certificate for {} refused: the server showed none", host);
  // Issued for TLS servers (a certificate that names no use may serve any).
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  // The handshake's store holds the intermediates the server sent. Cache only: nothing is fetched
  // (intermediates named by the certificate, revocation lists). On Windows, Schannel's validation in
  // the handshake has already fetched what it needed and checked revocation.
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(settings.engine, certificate, const_cast<FILETIME*>(settings.at),
                                 certificate->hCertStore, &para, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr,
                                 &chain)) {
    return errorf("server certificate for {} refused: its chain could not be built (error {})", host,
                  ::GetLastError());
  }
  if (DWORD status = chainRefusal(chain->TrustStatus.dwErrorStatus)) {
    ::CertFreeCertificateChain(chain);
    return refused(host, status);
  }
  std::wstring name = wideHost(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL checked = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
  ::CertFreeCertificateChain(chain);
  if (!checked) return errorf("server certificate for {} refused: the SSL policy could not be run", host);
  if (status.dwError != 0) return refused(host, status.dwError);
  return Error();
}

}  // namespace vorel::net
