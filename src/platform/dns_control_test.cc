#include "platform/dns_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/elevation.h"

namespace vorel {
namespace {

using ::testing::ElementsAre;

AdapterInfo adapter(std::string name, std::vector<std::string> v4, bool ipv6 = false,
                    std::vector<std::string> v6 = {}) {
  return AdapterInfo{.name = std::move(name), .servers = std::move(v4), .ipv6 = ipv6, .servers6 = std::move(v6)};
}

const std::vector<std::string> kPlaceholders = {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"};

TEST(IsIPv6Placeholder, AnyTextualFormOfTheThreeAddresses) {
  struct Case {
    const char* text;
    bool placeholder;
  } kCases[] = {
      {"fec0:0:0:ffff::1", true},  {"FEC0::FFFF:0:0:0:3", true}, {"fec0:0000:0000:ffff:0:0:0:2", true},
      {"fec0:0:ffff::1", false},
      {"FEC0:0:0:FFFF::3", true},  {"fec0:0:0:ffff::4", false},   {"::1", false},
      {"not an address", false},   {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIPv6Placeholder(c.text), c.placeholder);
  }
}

TEST(AdapterCovered, FirstIPv4IsTheAgentAndFirstRealIPv6IsTheAgent) {
  struct Case {
    const char* what;
    AdapterInfo a;
    bool covered;
  } kCases[] = {
      {"agent first, placeholders only", adapter("e", {"127.0.0.1", "192.168.1.1"}, true, kPlaceholders), true},
      {"agent second", adapter("e", {"192.168.1.1", "127.0.0.1"}), false},
      {"no IPv4 servers", adapter("e", {}, true, {"::1"}), false},
      {"no IPv6 servers", adapter("e", {"127.0.0.1"}), true},
      {"real IPv6 after a placeholder", adapter("e", {"127.0.0.1"}, true, {"fec0:0:0:ffff::1", "2001:db8::53"}), false},
      {"::1 after a placeholder", adapter("e", {"127.0.0.1"}, true, {"fec0:0:0:ffff::1", "::1", "2001:db8::53"}), true},
      {"exact text only", adapter("e", {"127.000.0.1"}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(adapterCovered(c.a), c.covered);
  }
}

std::vector<std::vector<std::string>> argsOf(const std::vector<PointCommand>& cmds) {
  std::vector<std::vector<std::string>> out;
  for (const PointCommand& c : cmds) out.push_back(c.args);
  return out;
}

TEST(PointCommands, IPv4AlwaysIPv6WhenEnabledBestEffortWithoutOwnResolver) {
  std::vector<AdapterInfo> adapters = {
      adapter("Wi-Fi", {"192.168.1.1"}, true, {}),
      adapter("Ethernet 2", {"10.0.0.1"}, true, {"fec0:0:0:ffff::1", "2001:db8::53"}),
      adapter("Old NIC", {"10.0.0.1"}, false, {"2001:db8::53"}),
      adapter("Pointed", {"127.0.0.1"}, true, {"::1"}),
  };
  std::vector<PointCommand> cmds = pointCommands(adapters);
  EXPECT_THAT(argsOf(cmds),
              ElementsAre(ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Wi-Fi", "static", "127.0.0.1",
                                      "primary"),
                          ElementsAre("netsh", "interface", "ipv6", "set", "dnsservers", "Wi-Fi", "static", "::1",
                                      "primary"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Ethernet 2", "static",
                                      "127.0.0.1", "primary"),
                          ElementsAre("netsh", "interface", "ipv6", "set", "dnsservers", "Ethernet 2", "static", "::1",
                                      "primary"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Old NIC", "static",
                                      "127.0.0.1", "primary"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Pointed", "static",
                                      "127.0.0.1", "primary"),
                          ElementsAre("netsh", "interface", "ipv6", "set", "dnsservers", "Pointed", "static", "::1",
                                      "primary")));
  std::vector<bool> bestEffort;
  for (const PointCommand& c : cmds) bestEffort.push_back(c.bestEffort);
  EXPECT_THAT(bestEffort, ElementsAre(false, true, false, false, false, false, true));

  EXPECT_THAT(argsOf(restoreCommands(adapters)),
              ElementsAre(ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Wi-Fi", "dhcp"),
                          ElementsAre("netsh", "interface", "ipv6", "set", "dnsservers", "Wi-Fi", "dhcp"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Ethernet 2", "dhcp"),
                          ElementsAre("netsh", "interface", "ipv6", "set", "dnsservers", "Ethernet 2", "dhcp"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Old NIC", "dhcp"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "dnsservers", "Pointed", "dhcp"),
                          ElementsAre("netsh", "interface", "ipv6", "set", "dnsservers", "Pointed", "dhcp")));
}

// A runner that records every command line and fails the ones whose adapter is listed.
struct FakeRunner {
  std::vector<std::vector<std::string>> ran;
  std::vector<std::string> failOn;
  CommandRunner runner() {
    return [this](const std::vector<std::string>& args) {
      ran.push_back(args);
      for (const std::string& name : failOn) {
        if (std::find(args.begin(), args.end(), name) != args.end()) {
          return CommandOutput{.output = "The filename, directory name, or volume label syntax is incorrect.\n",
                               .err = exitStatusError(1)};
        }
      }
      return CommandOutput{};
    };
  }
};

TEST(RunNetsh, EveryCommandRunsAndFailuresAreJoinedInOrder) {
  FakeRunner fake;
  fake.failOn = {"Wi-Fi", "Ether \"net\""};
  std::vector<AdapterInfo> adapters = {adapter("Wi-Fi", {}), adapter("LAN", {}), adapter("Ether \"net\"", {})};
  Error err = runNetsh(fake.runner(), pointCommands(adapters), "set DNS");
  EXPECT_EQ(fake.ran.size(), 3u) << "a failure must not stop the later commands";
  EXPECT_EQ(err.text(),
            "set DNS on \"Wi-Fi\" (ipv4): exit status 1 (The filename, directory name, or volume label syntax is "
            "incorrect.\n)\n"
            "set DNS on \"Ether \\\"net\\\"\" (ipv4): exit status 1 (The filename, directory name, or volume label "
            "syntax is incorrect.\n)");
  EXPECT_EQ(exitStatusOf(err), 1) << "the run error stays reachable";
  EXPECT_FALSE(runNetsh(fake.runner(), pointCommands({adapter("LAN", {})}), "set DNS"));
}

// A DnsControl over fixed adapters and a recording runner.
struct Harness {
  std::vector<AdapterInfo> adapters;
  Error enumerateError;
  bool elevated = true;
  FakeRunner fake;
  std::vector<std::string> logged;

  DnsControl control() {
    DnsControl c;
    c.enumerateAdapters = [this]() -> Result<std::vector<AdapterInfo>> {
      if (enumerateError) return enumerateError;
      return adapters;
    };
    c.run = fake.runner();
    c.isElevated = [this] { return elevated; };
    c.log = [this](const std::string& line) { logged.push_back(line); };
    return c;
  }
};

TEST(PointDNSAtAgent, BestEffortIPv6FailureIsLoggedNotCounted) {
  Harness h;
  h.adapters = {adapter("Wi-Fi", {"192.168.1.1"}, true, {})};
  h.fake.failOn = {"::1"};
  EXPECT_FALSE(h.control().PointDNSAtAgent());
  EXPECT_EQ(h.fake.ran.size(), 2u);
  EXPECT_THAT(h.logged, ElementsAre("[platform] set DNS on \"Wi-Fi\" (ipv6): exit status 1 (The filename, directory "
                                    "name, or volume label syntax is incorrect.\n) — not counted as a failure: that "
                                    "adapter has no IPv6 resolver to reach around the agent"));
}

TEST(PointDNSAtAgent, RequiredFailuresAreReturnedAndLaterCommandsStillRun) {
  Harness h;
  h.adapters = {adapter("A", {"10.0.0.1"}, true, {"2001:db8::53"}), adapter("B", {"10.0.0.2"})};
  h.fake.failOn = {"::1", "B"};
  Error err = h.control().PointDNSAtAgent();
  EXPECT_EQ(h.fake.ran.size(), 3u);
  EXPECT_EQ(err.text(),
            "set DNS on \"A\" (ipv6): exit status 1 (The filename, directory name, or volume label syntax is "
            "incorrect.\n)\nset DNS on \"B\" (ipv4): exit status 1 (The filename, directory name, or volume label "
            "syntax is incorrect.\n)");
  EXPECT_TRUE(h.logged.empty());
}

TEST(ChangingOperations, NotElevatedRunsNothingAndEnumerationErrorsPassUnchanged) {
  Harness h;
  h.adapters = {adapter("A", {"127.0.0.1"})};
  h.elevated = false;
  EXPECT_TRUE(h.control().PointDNSAtAgent().is(notElevatedError()));
  EXPECT_TRUE(h.control().RestoreDNS().is(notElevatedError()));
  EXPECT_TRUE(h.fake.ran.empty());

  h.elevated = true;
  h.enumerateError = noAdaptersError();
  EXPECT_TRUE(h.control().PointDNSAtAgent().is(h.enumerateError));
  EXPECT_TRUE(h.control().RestoreDNS().is(h.enumerateError));
  EXPECT_TRUE(h.control().CurrentDNS().error().is(h.enumerateError));
  EXPECT_TRUE(h.control().DNSPointsAtAgent().error().is(h.enumerateError));
  EXPECT_TRUE(h.control().DNSReferencesAgent().error().is(h.enumerateError));
  EXPECT_TRUE(h.fake.ran.empty());
}

TEST(RestoreDNS, OneRunOverEveryAdapterWithTheRestoreActionWord) {
  Harness h;
  h.adapters = {adapter("A", {"127.0.0.1"}, true, {"::1"}), adapter("B", {"127.0.0.1"})};
  h.fake.failOn = {"A"};
  Error err = h.control().RestoreDNS();
  EXPECT_EQ(h.fake.ran.size(), 3u);
  EXPECT_EQ(err.text(),
            "restore DNS on \"A\" (ipv4): exit status 1 (The filename, directory name, or volume label syntax is "
            "incorrect.\n)\nrestore DNS on \"A\" (ipv6): exit status 1 (The filename, directory name, or volume "
            "label syntax is incorrect.\n)");
}

TEST(ReadingOperations, PointsReferencesAndCurrent) {
  Harness h;
  h.adapters = {adapter("A", {"192.168.1.1", "127.0.0.1"}), adapter("B", {"127.0.0.1"})};
  EXPECT_FALSE(*h.control().DNSPointsAtAgent());
  EXPECT_TRUE(*h.control().DNSReferencesAgent()) << "an adapter naming the agent anywhere still depends on it";

  h.adapters = {adapter("A", {"127.0.0.1"}, true, kPlaceholders), adapter("B", {"127.0.0.1"})};
  EXPECT_TRUE(*h.control().DNSPointsAtAgent());

  h.adapters = {adapter("A", {"10.0.0.1"}, true, {"2001:db8::1"}), adapter("B", {"10.0.0.2"}, true, {"::1"})};
  EXPECT_FALSE(*h.control().DNSPointsAtAgent());
  EXPECT_TRUE(*h.control().DNSReferencesAgent()) << "::1 in an IPv6 list counts too";
  h.adapters[1].servers6 = {"0:0::1"};
  EXPECT_FALSE(*h.control().DNSReferencesAgent()) << "exact text only";

  // Only the first adapter's IPv4 servers, loopback ones dropped, unparsable ones kept.
  h.adapters = {adapter("A", {"127.0.0.1", "127.0.1.1", "192.168.1.1", "dns.home"}, true, {"2001:db8::1"}),
                adapter("B", {"10.0.0.2"})};
  h.adapters[0].searchDomains = {"home.arpa"};
  DNSConfig cfg = *h.control().CurrentDNS();
  EXPECT_THAT(cfg.servers, ElementsAre("192.168.1.1", "dns.home"));
  EXPECT_THAT(cfg.searchDomains, ElementsAre("home.arpa"));
  h.adapters = {adapter("A", {"127.0.0.1"})};
  EXPECT_TRUE(h.control().CurrentDNS()->servers.empty()) << "pairing refuses on this";
}

// Windows' SOCKADDR layouts, little-endian family first.
std::vector<unsigned char> sockaddr4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  std::vector<unsigned char> s(16, 0);
  s[0] = 2;
  s[4] = a, s[5] = b, s[6] = c, s[7] = d;
  return s;
}
std::vector<unsigned char> sockaddr6(std::vector<unsigned char> addr, size_t length = 28) {
  std::vector<unsigned char> s(length, 0);
  s[0] = 23;
  for (size_t i = 0; i < addr.size() && 8 + i < length; ++i) s[8 + i] = addr[i];
  return s;
}

TEST(KeepAdapters, ChoosesUpNamedEthernetAndWifiAndDecodesServers) {
  std::vector<unsigned char> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  std::vector<unsigned char> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  std::vector<unsigned char> shortV4 = sockaddr4(1, 2, 3, 4);
  shortV4.resize(15);
  std::vector<unsigned char> other(28, 0);
  other[0] = 17;
  std::vector<RawAdapter> raw = {
      {.name = "Loopback", .type = 24, .up = true},
      {.name = "Wi-Fi",
       .type = kWirelessType,
       .up = true,
       .ipv6 = true,
       .dnsServers = {sockaddr4(192, 168, 1, 1), sockaddr6(mapped), sockaddr6(v6), sockaddr6(v6, 27), shortV4, other}},
      {.name = "Ethernet", .type = kEthernetType, .up = false},
      {.name = "", .type = kEthernetType, .up = true},
      {.name = "vEthernet (WSL)", .type = kEthernetType, .up = true},
  };
  auto kept = keepAdapters(raw);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 2u) << "a virtual adapter of Ethernet type counts too";
  EXPECT_EQ((*kept)[0].name, "Wi-Fi");
  EXPECT_TRUE((*kept)[0].ipv6);
  EXPECT_THAT((*kept)[0].servers, ElementsAre("192.168.1.1", "10.0.0.1"));
  EXPECT_THAT((*kept)[0].servers6, ElementsAre("2001:db8::53"));
  EXPECT_EQ((*kept)[1].name, "vEthernet (WSL)");

  auto none = keepAdapters({raw[0], raw[2]});
  EXPECT_EQ(none.error().text(), "no connected physical adapters found (Ethernet or Wi-Fi, operationally up)");
}

TEST(AskGrowing, GrowsToTheSizeAskedForAtMostFourTimes) {
  std::vector<unsigned long> sizes;
  auto systemError = [](unsigned long code) { return errorf("system error {}", code); };
  auto growsTo = [&](unsigned long needed) {
    return [&, needed](std::vector<unsigned char>& buf, unsigned long* size) -> unsigned long {
      sizes.push_back(static_cast<unsigned long>(buf.size()));
      if (*size >= needed) return 0;
      *size = needed;
      return 111;
    };
  };
  auto ok = askGrowing(growsTo(40000), systemError);
  ASSERT_TRUE(ok);
  EXPECT_THAT(sizes, ElementsAre(15000u, 40000u));

  sizes.clear();
  unsigned long needed = 15000;
  auto keepsGrowing = [&](std::vector<unsigned char>& buf, unsigned long* size) -> unsigned long {
    sizes.push_back(static_cast<unsigned long>(buf.size()));
    *size = needed += 1000;
    return 111;
  };
  EXPECT_EQ(askGrowing(keepsGrowing, systemError).error().text(), "enumerate adapters: buffer kept growing");
  EXPECT_EQ(sizes.size(), 4u);

  auto fails = [](std::vector<unsigned char>&, unsigned long*) -> unsigned long { return 8; };
  EXPECT_EQ(askGrowing(fails, systemError).error().text(), "enumerate adapters: system error 8");
}

TEST(AddServerText, ResolvectlFormsAreSortedByFamily) {
  AdapterInfo a;
  for (const char* text : {"10.0.0.1", "1.1.1.1#cloudflare-dns.com", "fe80::1%2", "[2001:db8::53]:5353",
                           "9.9.9.9:853#dns.quad9.net", "::ffff:10.0.0.9", "dns.example", "300.1.1.1"}) {
    addServerText(a, text);
  }
  EXPECT_THAT(a.servers, ElementsAre("10.0.0.1", "1.1.1.1", "9.9.9.9", "10.0.0.9"));
  EXPECT_THAT(a.servers6, ElementsAre("fe80::1", "2001:db8::53"));
}

}  // namespace
}  // namespace vorel
