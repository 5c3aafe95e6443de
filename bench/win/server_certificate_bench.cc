// The cost of the Windows HTTPS client's certificate check, in its parts: a chain built and checked
// by the SSL policy against the system's stores (the first one loads them), against an engine that
// trusts one test CA, and the kept verdict that a request on a verified connection is answered from.
// Reading the certificate back from Schannel needs a live TLS session and is measured in the agent
// (docs/hacking.md).
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "net/peer_verdicts.h"
#include "net/server_certificate_win.h"
#include "net/testdata/server_certificate_testdata.h"

namespace {

using Clock = std::chrono::steady_clock;

PCCERT_CONTEXT certificateOf(const char* pem, HCERTSTORE store) {
  DWORD size = 0;
  ::CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, &added);
  return added;
}

template <typename F>
double microsecondsEach(int rounds, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  using namespace vorel::net;
  HCERTSTORE shown = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE roots = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT service = certificateOf(testdata::kServiceCert, shown);
  PCCERT_CONTEXT root = certificateOf(testdata::kTestRoot, roots);
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!service || !root || !::CertCreateCertificateChainEngine(&config, &engine)) {
    std::fprintf(stderr, "could not set the test certificates up\n");
    return 1;
  }
  SYSTEMTIME st{.wYear = 2030, .wMonth = 6, .wDay = 1};
  FILETIME in2030{};
  ::SystemTimeToFileTime(&st, &in2030);

  // The system's stores (the test CA is not in them, so the chain ends unverified: the work is the
  // same up to the verdict).
  const double first = microsecondsEach(1, [&] { (void)verifyServerCertificate(service, "dns.vorel.example"); });
  const double again = microsecondsEach(200, [&] { (void)verifyServerCertificate(service, "dns.vorel.example"); });
  const double own = microsecondsEach(200, [&] {
    (void)verifyServerCertificate(service, "dns.vorel.example", {.engine = engine, .at = &in2030});
  });

  // A kept verdict among a full set, for a certificate of the service's size.
  PeerVerdicts verdicts;
  const std::string bytes(reinterpret_cast<const char*>(service->pbCertEncoded), service->cbCertEncoded);
  const auto now = PeerVerdicts::Clock::now();
  for (int i = 0; i < 15; ++i) verdicts.remember("host" + std::to_string(i) + ".example", bytes, now);
  verdicts.remember("dns.vorel.example", bytes, now);
  volatile bool known = false;
  const double kept = microsecondsEach(100000, [&] { known = verdicts.verified("dns.vorel.example", bytes, now); });

  std::printf("chain + SSL policy, system stores, first:   %10.1f us\n", first);
  std::printf("chain + SSL policy, system stores, again:   %10.1f us\n", again);
  std::printf("chain + SSL policy, one trusted test CA:    %10.1f us\n", own);
  std::printf("kept verdict among 16 (%u-byte certificate): %9.3f us%s\n", static_cast<unsigned>(bytes.size()), kept,
              known ? "" : " (not found!)");
  ::CertFreeCertificateChainEngine(engine);
  ::CertFreeCertificateContext(service);
  ::CertFreeCertificateContext(root);
  ::CertCloseStore(shown, 0);
  ::CertCloseStore(roots, 0);
  return 0;
}
