// The real DNS control of this system inside the end-to-end namespace: sysfs links laid over
// /sys/class/net, a fake resolvectl on PATH that keeps per-link state in a file, and the suite's
// test resolver behind /etc/resolv.conf. Run by tests/e2e/test_platform.py; skips anywhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/dns_control.h"
#include "platform/os_lookup.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

bool inSuite() { return std::getenv("VOREL_E2E_PLATFORM") != nullptr; }

TEST(DnsControlEndToEnd, PointCheckAndHandBackThroughResolvectl) {
  if (!inSuite()) GTEST_SKIP() << "runs inside the end-to-end suite only";
  const DnsControl& dns = systemDnsControl();

  auto current = dns.CurrentDNS();
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_THAT(current->servers, ElementsAre("192.168.50.1")) << "the first link in name order";
  EXPECT_THAT(current->searchDomains, ElementsAre("home.arpa"));
  EXPECT_FALSE(*dns.DNSPointsAtAgent());
  EXPECT_FALSE(*dns.DNSReferencesAgent());

  Error err = dns.PointDNSAtAgent();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(*dns.DNSPointsAtAgent());
  EXPECT_TRUE(*dns.DNSReferencesAgent());
  EXPECT_TRUE(dns.CurrentDNS()->servers.empty()) << "the agent itself is never the network's resolver";

  err = dns.RestoreDNS();
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(*dns.DNSReferencesAgent());
  EXPECT_THAT(dns.CurrentDNS()->servers, ElementsAre("192.168.50.1"));
}

TEST(DnsControlEndToEnd, AFailingLinkIsNamedAndTheOthersAreStillPointed) {
  if (!inSuite()) GTEST_SKIP() << "runs inside the end-to-end suite only";
  const char* failing = std::getenv("VOREL_E2E_FAILING_LINK");
  if (!failing) GTEST_SKIP() << "the suite names a link that refuses changes";
  const DnsControl& dns = systemDnsControl();
  Error err = dns.PointDNSAtAgent();
  EXPECT_EQ(err.text(), fmt::format("set DNS on \"{0}\" (dns): exit status 1 (Failed to set DNS configuration: "
                                    "Link {0} is not managed.\n)\nset DNS on \"{0}\" (domain): exit status 1 (Failed "
                                    "to set domain configuration: Link {0} is not managed.\n)",
                                    failing));
  EXPECT_TRUE(*dns.DNSReferencesAgent()) << "the other link was pointed";
  EXPECT_FALSE(*dns.DNSPointsAtAgent());
  (void)dns.RestoreDNS();
}

TEST(OsLookupEndToEnd, TheSystemsResolverAndItsNoSuchNameAnswer) {
  const char* name = std::getenv("VOREL_E2E_KNOWN_NAME");
  if (!inSuite() || !name) GTEST_SKIP() << "runs inside the end-to-end suite only";
  auto addrs = osLookup(name, 4s);
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_FALSE(addrs->empty());

  auto missing = osLookup("no-such-name.vorel-e2e.lan", 4s);
  ASSERT_FALSE(missing);
  const auto* flags = missing.error().as<OsLookupError>();
  ASSERT_NE(flags, nullptr) << missing.error().text();
  EXPECT_TRUE(flags->notFound()) << missing.error().text();
  EXPECT_FALSE(flags->timeout());
  EXPECT_FALSE(flags->temporary());

  OsConfirmation nx = osConfirmNoSuchName("no-such-name.vorel-e2e.lan", 4s);
  EXPECT_EQ(nx.answer, kOsNoSuchName) << nx.text;
  EXPECT_EQ(nx.text, "res_nquery: NXDOMAIN");
  OsConfirmation found = osConfirmNoSuchName(name, 4s);
  EXPECT_EQ(found.answer, kOsNoVerdict);
  EXPECT_EQ(found.text, "res_nquery returned records");
}

}  // namespace
}  // namespace vorel
