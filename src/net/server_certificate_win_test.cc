// The Windows check of a server's certificate, on certificates of a test CA that a chain engine of
// the test's own trusts (the prefix's and the computer's stores are left alone), at fixed times.
#include "net/server_certificate_win.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "net/testdata/server_certificate_testdata.h"

namespace vorel::net {
namespace {

using ::testing::HasSubstr;

std::vector<BYTE> derOf(const char* pem) {
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return {};
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return {};
  der.resize(size);
  return der;
}

// A memory store holding certificates, as Schannel hands over the server's chain: the first is the
// server's, the others the intermediates it sent.
class Shown {
 public:
  explicit Shown(std::vector<const char*> pems) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (size_t i = 0; i < pems.size(); ++i) {
      std::vector<BYTE> der = derOf(pems[i]);
      PCCERT_CONTEXT added = nullptr;
      EXPECT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                                     i == 0 ? &added : nullptr));
      if (i == 0) leaf_ = added;
    }
  }
  ~Shown() {
    if (leaf_) ::CertFreeCertificateContext(leaf_);
    ::CertCloseStore(store_, 0);
  }
  Shown(const Shown&) = delete;
  Shown& operator=(const Shown&) = delete;
  HCERTSTORE store() const { return store_; }
  PCCERT_CONTEXT leaf() const { return leaf_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT leaf_ = nullptr;
};

// A chain engine that trusts the test CA alone.
class TestRoots {
 public:
  TestRoots() : roots_({testdata::kTestRoot}) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The Windows 7 form, which ends with the exclusive stores: wine 8 refuses the larger one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots_.store();
    EXPECT_TRUE(::CertCreateCertificateChainEngine(&config, &engine_)) << ::GetLastError();
  }
  ~TestRoots() {
    if (engine_) ::CertFreeCertificateChainEngine(engine_);
  }
  HCERTCHAINENGINE engine() const { return engine_; }

 private:
  Shown roots_;
  HCERTCHAINENGINE engine_ = nullptr;
};

FILETIME utc(WORD year, WORD month, WORD day) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  return ft;
}

TEST(ServerCertificateWin, RefusesAnUntrustedIssuerAnotherNameAnExpiredOneAndAClientsOwn) {
  TestRoots roots;
  const FILETIME in2030 = utc(2030, 6, 1), in2045 = utc(2045, 6, 1), in2024 = utc(2024, 6, 1);
  struct Case {
    const char* name;
    std::vector<const char*> shown;  // the server's certificate, then the intermediates it sends
    const char* host;
    const FILETIME* at;
    const char* refusal;  // "" when accepted
  } kCases[] = {
      {"the service's own", {testdata::kServiceCert}, "dns.vorel.example", &in2030, ""},
      {"another host under its wildcard", {testdata::kServiceCert}, "downloads.vorel.example", &in2030, ""},
      {"through the intermediate the server sends",
       {testdata::kBehindIntermediateCert, testdata::kTestIntermediate}, "dns.vorel.example", &in2030, ""},
      {"another host's, from the trusted CA", {testdata::kElsewhereCert}, "dns.vorel.example", &in2030,
       "it is issued for another name"},
      {"the wildcard does not cover the domain itself", {testdata::kServiceCert}, "vorel.example", &in2030,
       "it is issued for another name"},
      {"the service's name from a CA nobody trusts", {testdata::kUntrustedCert}, "dns.vorel.example", &in2030,
       "does not trust"},
      {"without the intermediate", {testdata::kBehindIntermediateCert}, "dns.vorel.example", &in2030, "refused: "},
      {"after its end", {testdata::kServiceCert}, "dns.vorel.example", &in2045, "it has expired or is not valid yet"},
      {"before its start", {testdata::kServiceCert}, "dns.vorel.example", &in2024,
       "it has expired or is not valid yet"},
      {"issued for TLS clients only", {testdata::kClientOnlyCert}, "dns.vorel.example", &in2030, "refused: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shown shown(c.shown);
    ASSERT_NE(shown.leaf(), nullptr);
    Error err = verifyServerCertificate(shown.leaf(), c.host, {.engine = roots.engine(), .at = c.at});
    if (*c.refusal == '\0') {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.text(), HasSubstr(std::string("server certificate for ") + c.host + " refused: "));
      EXPECT_THAT(err.text(), HasSubstr(c.refusal));
    }
  }
}

TEST(ServerCertificateWin, TheComputersStoreDoesNotTrustTheTestCA) {
  // The production engine: the test CA is in none of the system's stores, so the certificate it
  // issued is refused as a stranger's.
  Shown shown({testdata::kServiceCert});
  Error err = verifyServerCertificate(shown.leaf(), "dns.vorel.example");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("server certificate for dns.vorel.example refused: "));
}

TEST(ServerCertificateWin, NoCertificateIsRefused) {
  Error err = verifyServerCertificate(nullptr, "dns.vorel.example");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "server certificate for dns.vorel.example refused: the server showed none");
}

}  // namespace
}  // namespace vorel::net
