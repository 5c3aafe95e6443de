#include "platform/resolved_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// busctl 252's answer for a laptop's eth0 with a server on another port with a TLS name and a
// routing-only domain.
constexpr char kEth0[] =
    R"j({"type":"a(iayqs)","data":[[2,[192,168,50,1],0,""],[10,[253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],0,""],)j"
    R"j([2,[192,168,50,2],5353,"dns.example"],[10,[253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2],853,"x.example"]]})j"
    "\n"
    R"j({"type":"a(sb)","data":[["home.arpa",false],["corp.example",true]]})j"
    "\n"
    R"j({"type":"b","data":true})j"
    "\n";

std::vector<std::vector<std::string>> stepArgs(const std::vector<PointCommand>& cmds) {
  std::vector<std::vector<std::string>> out;
  for (const PointCommand& c : cmds) out.push_back(c.args);
  return out;
}

TEST(ResolvedLinkRead, ServersDomainsAndDefaultRouteInResolvectlsForm) {
  auto link = parseResolvedLink(kEth0);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_THAT(link->servers,
              ElementsAre("192.168.50.1", "fd00::1", "192.168.50.2:5353#dns.example", "[fd00::2]:853#x.example"));
  EXPECT_THAT(link->domains, ElementsAre("home.arpa", "~corp.example"));
  EXPECT_EQ(link->defaultRoute, true);
  auto empty = parseResolvedLink("{\"type\":\"a(iayqs)\",\"data\":[]}\n{\"type\":\"a(sb)\",\"data\":[]}\n"
                                 "{\"type\":\"b\",\"data\":false}\n");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, (ResolvedLink{.defaultRoute = false}));
}

TEST(ResolvedLinkRead, AnythingButTheThreeValuesIsAnError) {
  const std::string servers = R"j({"type":"a(iayqs)","data":[]})j";
  const std::string domains = R"j({"type":"a(sb)","data":[]})j";
  const std::string route = R"j({"type":"b","data":true})j";
  struct Case {
    const char* what;
    std::string output;
    const char* error;
  } kCases[] = {
      {"one value", servers, "busctl printed 1 values where DNSEx, Domains and DefaultRoute were asked for"},
      {"not JSON", "Failed to get property\nx\ny\n",
       "busctl printed \"Failed to get property\" where a JSON value was expected"},
      {"swapped", domains + "\n" + servers + "\n" + route,
       "busctl printed a value of another type than a(iayqs): \"{\\\"type\\\":\\\"a(sb)\\\",\\\"data\\\":[]}\""},
      {"short entry", R"j({"type":"a(iayqs)","data":[[2]]})j" "\n" + domains + "\n" + route, nullptr},
      {"a string for the route", servers + "\n" + domains + "\n" + R"j({"type":"b","data":"yes"})j", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto link = parseResolvedLink(c.output);
    ASSERT_FALSE(link);
    if (c.error) {
      EXPECT_EQ(link.error().text(), c.error);
    }
  }
}

TEST(ResolvedLinkRead, ServerTextsAndTheValuesResolvectlCouldNotTakeBack) {
  struct Case {
    int family;
    std::vector<unsigned char> address;
    int port;
    const char* name;
    const char* text;
  } kCases[] = {
      {2, {10, 0, 0, 1}, 0, "", "10.0.0.1"},
      {2, {10, 0, 0, 1}, 53, "", "10.0.0.1:53"},
      {10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}, 0, "dns.example", "2001:db8::53#dns.example"},
      {10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}, 853, "", "[2001:db8::53]:853"},
      {2, {10, 0, 0}, 0, "", ""},
      {10, {10, 0, 0, 1}, 0, "", ""},
      {7, {10, 0, 0, 1}, 0, "", ""},
      {2, {10, 0, 0, 1}, 0, "-x", ""},
      {2, {10, 0, 0, 1}, 0, "a b", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolvedServerText(c.family, c.address, c.port, c.name), c.text);
  }
}

TEST(ResolvedLinkRead, EachLinkIsReadFromItsOwnObject) {
  EXPECT_THAT(busctlLinkRead(3),
              ElementsAre("busctl", "--json=short", "get-property", "org.freedesktop.resolve1",
                          "/org/freedesktop/resolve1/link/_33", "org.freedesktop.resolve1.Link", "DNSEx", "Domains",
                          "DefaultRoute"));
  EXPECT_EQ(busctlLinkRead(12)[4], "/org/freedesktop/resolve1/link/_312");
}

TEST(ResolvedNames, OnlyWhatResolvectlTakesAsAnArgumentAndNotAsAnOption) {
  struct Case {
    const char* text;
    bool link;
    bool domain;
  } kCases[] = {
      {"eth0", true, true},        {"wlp2s0", true, true},         {"home.arpa", true, true},
      {"~corp.example", true, true}, {"~.", true, true},          {".", false, false},
      {"-x", false, false},        {"~-x", true, false},           {"", false, false},
      {"a b", false, false},       {"a/b", false, false},
      {"sixteen-chars-xx", false, true}, {"eth0\n", false, false}, {"x;rm", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validLinkName(c.text), c.link);
    EXPECT_EQ(validDomainEntry(c.text), c.domain);
  }
}

ResolvedLink recordOf(std::string name, int ifindex, std::vector<std::string> servers, std::vector<std::string> domains,
                  std::optional<bool> route = std::nullopt) {
  return ResolvedLink{.name = std::move(name), .ifindex = ifindex, .servers = std::move(servers),
                      .domains = std::move(domains), .defaultRoute = route};
}

TEST(ResolvedRecordFile, RoundTripsAndRefusesWhatCouldNotBeHandedBack) {
  ResolvedRecord record{{recordOf("eth0", 3, {"192.168.50.1", "192.168.50.2:5353#dns.example"}, {"home.arpa", "~corp"}, true),
                         recordOf("wlan0", 5, {}, {})}};
  auto back = decodeResolvedRecord(encodeResolvedRecord(record));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, record);

  struct Case {
    const char* what;
    const char* text;
    const char* error;
  } kCases[] = {
      {"an option for a domain",
       R"j({"links":[{"name":"eth0","ifindex":3,"dns":[],"domains":["--help"],"default_route":null}]})j",
       "link eth0: \"--help\" is not a domain"},
      {"an option for a link", R"j({"links":[{"name":"-h","ifindex":3,"dns":[],"domains":[],"default_route":null}]})j",
       "link name \"-h\" cannot be handed to resolvectl"},
      {"not a server", R"j({"links":[{"name":"eth0","ifindex":3,"dns":["-1"],"domains":[],"default_route":true}]})j",
       "link eth0: \"-1\" is not a DNS server"},
      {"a field missing", R"j({"links":[{"name":"eth0","dns":[],"domains":[],"default_route":true}]})j", nullptr},
      {"not JSON", "links", "not a JSON object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = decodeResolvedRecord(c.text);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ResolvedPoint, EachLinkKeepsItsDomainsAndIsRecordedBeforeItIsPointed) {
  ResolvedLink eth0 = recordOf("eth0", 3, {"192.168.50.1"}, {"home.arpa", "~corp.example"}, true);
  ResolvedLink wlan0 = recordOf("wlan0", 5, {"10.20.0.1"}, {}, false);
  ResolvedPointPlan plan = planResolvedPoint({eth0, wlan0}, {false, false}, {});
  EXPECT_EQ(plan.captured, (std::vector<ResolvedLink>{eth0, wlan0}));
  EXPECT_THAT(plan.refused, IsEmpty());
  EXPECT_THAT(stepArgs(plan.commands),
              ElementsAre(ElementsAre("resolvectl", "dns", "eth0", "127.0.0.1", "::1"),
                          ElementsAre("resolvectl", "domain", "eth0", "home.arpa", "~corp.example", "~."),
                          ElementsAre("resolvectl", "dns", "wlan0", "127.0.0.1", "::1"),
                          ElementsAre("resolvectl", "domain", "wlan0", "~."),
                          ElementsAre("resolvectl", "flush-caches")));
  EXPECT_EQ(plan.commands[1].adapter, "eth0");
  EXPECT_EQ(plan.commands[1].family, "domain");
  ResolvedRecord record;
  EXPECT_TRUE(mergeCaptured(record, plan.captured));
  EXPECT_EQ(record, (ResolvedRecord{{eth0, wlan0}}));

  // Pointing again (the drift monitor's re-point): what is pointed keeps its record, and the
  // domains come from it, not from the pointed link's own list with "~." in it.
  ResolvedLink eth0Pointed = recordOf("eth0", 3, {"127.0.0.1", "::1"}, {"home.arpa", "~corp.example", "~."});
  ResolvedLink wlan0Pushed = recordOf("wlan0", 5, {"10.99.0.1"}, {"cafe.example"}, true);  // a new network
  ResolvedPointPlan again = planResolvedPoint({eth0Pointed, wlan0Pushed}, {true, false}, record);
  EXPECT_EQ(again.captured, (std::vector<ResolvedLink>{wlan0Pushed}));
  EXPECT_THAT(again.commands[1].args, ElementsAre("resolvectl", "domain", "eth0", "home.arpa", "~corp.example", "~."));
  EXPECT_THAT(again.commands[3].args, ElementsAre("resolvectl", "domain", "wlan0", "cafe.example", "~."));
  EXPECT_TRUE(mergeCaptured(record, again.captured));
  EXPECT_EQ(record, (ResolvedRecord{{eth0, wlan0Pushed}}));
  EXPECT_FALSE(mergeCaptured(record, again.captured)) << "the same capture again changes nothing";

  // A VPN client puts its server back on eth0 and leaves the domains as the agent set them: the
  // server is the link's own now, the domains still the recorded ones.
  ResolvedLink eth0Vpn = recordOf("eth0", 3, {"10.8.0.1"}, {"home.arpa", "~corp.example", "~."}, true);
  ResolvedPointPlan vpn = planResolvedPoint({eth0Vpn}, {false}, record);
  ASSERT_EQ(vpn.captured.size(), 1u);
  EXPECT_THAT(vpn.captured[0].servers, ElementsAre("10.8.0.1"));
  EXPECT_THAT(vpn.captured[0].domains, ElementsAre("home.arpa", "~corp.example"));
  EXPECT_THAT(vpn.commands[1].args, ElementsAre("resolvectl", "domain", "eth0", "home.arpa", "~corp.example", "~."));

  // Another pointing recorded usb0 meanwhile: merging keeps it.
  ResolvedRecord onDisk{{recordOf("usb0", 7, {"10.1.1.1"}, {})}};
  EXPECT_TRUE(mergeCaptured(onDisk, plan.captured));
  EXPECT_EQ(onDisk, (ResolvedRecord{{recordOf("usb0", 7, {"10.1.1.1"}, {}), eth0, wlan0}}));
}

TEST(ResolvedPoint, APointedLinkWithNoRecordKeepsWhatItHasAndABadNameIsRefused) {
  ResolvedLink old = recordOf("eth0", 3, {"127.0.0.1", "::1"}, {"~.", "lan"});
  ResolvedPointPlan plan = planResolvedPoint({old, recordOf("-x", 9, {}, {})}, {true, false}, {});
  EXPECT_THAT(plan.captured, IsEmpty()) << "nothing is known of what eth0 had";
  EXPECT_THAT(stepArgs(plan.commands), ElementsAre(ElementsAre("resolvectl", "dns", "eth0", "127.0.0.1", "::1"),
                                                 ElementsAre("resolvectl", "domain", "eth0", "lan", "~."),
                                                 ElementsAre("resolvectl", "flush-caches")));
  EXPECT_THAT(plan.refused, ElementsAre("-x"));
}

AdapterInfo pointedAdapter(std::string name, int ifindex, std::vector<std::string> v4, std::vector<std::string> v6 = {}) {
  return AdapterInfo{.name = std::move(name), .servers = std::move(v4), .servers6 = std::move(v6), .ifindex = ifindex};
}

TEST(ResolvedRestore, RecordedLinksGetTheirValuesBackOthersAreRevertedUnpointedOnesAreLeft) {
  ResolvedRecord record{{recordOf("eth0", 3, {"192.168.50.1", "[fd00::2]:853"}, {"home.arpa", "~corp.example"}, true),
                         recordOf("wlan0", 5, {}, {}, true), recordOf("usb0", 7, {"10.1.1.1"}, {})}};
  std::vector<AdapterInfo> links = {pointedAdapter("eth0", 3, {"127.0.0.1"}, {"::1"}), pointedAdapter("wlan0", 5, {}, {"::1"}),
                                    pointedAdapter("eth1", 4, {"192.168.7.1", "127.0.0.1"}), pointedAdapter("usb0", 7, {"10.1.1.1"})};
  EXPECT_THAT(stepArgs(planResolvedRestore(links, record)),
              ElementsAre(ElementsAre("resolvectl", "dns", "eth0", "192.168.50.1", "[fd00::2]:853"),
                          ElementsAre("resolvectl", "domain", "eth0", "home.arpa", "~corp.example"),
                          ElementsAre("resolvectl", "dns", "wlan0", ""),
                          ElementsAre("resolvectl", "domain", "wlan0", ""),
                          ElementsAre("resolvectl", "revert", "eth1"),
                          ElementsAre("resolvectl", "flush-caches")));
  EXPECT_THAT(planResolvedRestore({pointedAdapter("usb0", 7, {"10.1.1.1"})}, record), IsEmpty());

  AdapterInfo byNetworkd = pointedAdapter("eth0", 3, {"127.0.0.1"});
  byNetworkd.networkdManaged = true;
  EXPECT_THAT(stepArgs(planResolvedRestore({byNetworkd}, record)),
              ElementsAre(ElementsAre("resolvectl", "revert", "eth0"), ElementsAre("resolvectl", "flush-caches")))
      << "networkd's revert brings back its configuration and DHCP's servers";
}

TEST(ResolvedRestore, NetworkdManagesALinkAsResolvedDecidesIt) {
  struct Case {
    const char* file;
    bool managed;
  } kCases[] = {
      {"# This is private data. Do not parse.\nADMIN_STATE=configured\nOPER_STATE=routable\n", true},
      {"ADMIN_STATE=configuring\n", true},
      {"ADMIN_STATE=failed\n", true},
      {"ADMIN_STATE=unmanaged\n", false},
      {"ADMIN_STATE=pending\n", false},
      {"ADMIN_STATE=initialized\n", false},
      {"OPER_STATE=routable\n", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(networkdManages(c.file), c.managed);
  }
}

TEST(ResolvedFinish, HandedBackLinksLeaveTheRecordAndTheirDefaultRouteIsSetBackIfItMoved) {
  ResolvedRecord record{{recordOf("eth0", 3, {"192.168.50.1"}, {}, true), recordOf("wlan0", 5, {"10.20.0.1"}, {}, false),
                         recordOf("eth1", 4, {"10.4.0.1"}, {}, true), recordOf("usb0", 7, {"10.1.1.1"}, {}),
                         recordOf("eth2", 8, {"10.8.0.1"}, {}, true)}};
  auto withRoute = [](AdapterInfo a, std::optional<bool> route) {
    a.defaultRoute = route;
    return a;
  };
  std::vector<AdapterInfo> links = {withRoute(pointedAdapter("eth0", 3, {"192.168.50.1"}), false),
                                    withRoute(pointedAdapter("wlan0", 5, {"10.20.0.1"}), false),
                                    withRoute(pointedAdapter("eth1", 4, {"127.0.0.1"}), false),
                                    withRoute(pointedAdapter("usb0", 7, {"10.1.1.1"}), true)};
  ResolvedFinishPlan plan = planResolvedFinish(links, record);
  EXPECT_THAT(stepArgs(plan.commands), ElementsAre(ElementsAre("resolvectl", "default-route", "eth0", "yes")));
  links[0].networkdManaged = true;  // networkd's revert gave it networkd's own setting
  EXPECT_THAT(planResolvedFinish(links, record).commands, IsEmpty());
  // eth1 is still pointed (its restore failed) and eth2 is not connected now: both stay recorded.
  EXPECT_EQ(plan.record, (ResolvedRecord{{record.links[2], record.links[4]}}));
}

}  // namespace
}  // namespace vorel
