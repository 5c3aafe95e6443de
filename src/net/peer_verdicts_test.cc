#include "net/peer_verdicts.h"

#include <gtest/gtest.h>

namespace vorel::net {
namespace {

using namespace std::chrono_literals;

TEST(PeerVerdicts, OnlyTheSameCertificateForTheSameHostWithinItsLife) {
  PeerVerdicts verdicts({.most = 4, .life = 300s});
  const auto t0 = PeerVerdicts::Clock::time_point() + 1000s;
  EXPECT_FALSE(verdicts.verified("dns.vorel.example", "cert-a", t0)) << "nothing verified yet";
  verdicts.remember("dns.vorel.example", "cert-a", t0);

  struct Case {
    const char* name;
    const char* host;
    const char* certificate;
    std::chrono::seconds after;
    bool verified;
  } kCases[] = {
      {"the same pair at once", "dns.vorel.example", "cert-a", 0s, true},
      {"the same pair just before its life ends", "dns.vorel.example", "cert-a", 299s, true},
      {"the same pair once its life is over", "dns.vorel.example", "cert-a", 300s, false},
      {"another certificate for the host", "dns.vorel.example", "cert-b", 0s, false},
      {"the certificate for another host", "elsewhere.example", "cert-a", 0s, false},
      {"a longer certificate that starts the same", "dns.vorel.example", "cert-a2", 0s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdicts.verified(c.host, c.certificate, t0 + c.after), c.verified);
  }
  EXPECT_FALSE(verdicts.verified("dns.vorel.example", "cert-a", t0 - 1s)) << "a clock before the verdict";

  verdicts.remember("dns.vorel.example", "cert-a", t0 + 200s);
  EXPECT_TRUE(verdicts.verified("dns.vorel.example", "cert-a", t0 + 450s)) << "verified again, a new life";
}

TEST(PeerVerdicts, KeepsAtMostItsNumberAndDropsTheOldestFirst) {
  PeerVerdicts verdicts({.most = 2, .life = 300s});
  const auto t0 = PeerVerdicts::Clock::time_point() + 1000s;
  verdicts.remember("a.example", "1", t0);
  verdicts.remember("b.example", "2", t0 + 1s);
  verdicts.remember("a.example", "1", t0 + 2s);  // verified again: now the newest
  verdicts.remember("c.example", "3", t0 + 3s);
  EXPECT_TRUE(verdicts.verified("a.example", "1", t0 + 4s));
  EXPECT_FALSE(verdicts.verified("b.example", "2", t0 + 4s));
  EXPECT_TRUE(verdicts.verified("c.example", "3", t0 + 4s));
}

}  // namespace
}  // namespace vorel::net
