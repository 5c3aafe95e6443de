#include "platform/linux_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing.h"

namespace vorel {
namespace {

using ::testing::ElementsAre;

// A folder laid out like /sys/class/net plus /proc/sys/net/ipv6/conf.
struct FakeSysfs {
  TempDir dir;
  std::string net = dir.file("net");
  std::string ipv6 = dir.file("ipv6");
  int ifindex = 0;

  void link(const std::string& name, int type, const std::string& state, bool device, bool wireless,
            const char* disableIpv6) {
    std::string base = joinPath(net, name);
    ASSERT_FALSE(makeDirs(base));
    ASSERT_FALSE(writeFile(joinPath(base, "type"), std::to_string(type) + "\n"));
    ASSERT_FALSE(writeFile(joinPath(base, "ifindex"), std::to_string(++ifindex) + "\n"));
    ASSERT_FALSE(writeFile(joinPath(base, "operstate"), state + "\n"));
    if (device) {
      ASSERT_FALSE(makeDirs(joinPath(base, "device")));  // sysfs: a link to the bus device's folder
    }
    if (wireless) {
      ASSERT_FALSE(makeDirs(joinPath(base, "wireless")));
    }
    if (disableIpv6) {
      ASSERT_FALSE(makeDirs(joinPath(ipv6, name)));
      ASSERT_FALSE(writeFile(joinPath(joinPath(ipv6, name), "disable_ipv6"), std::string(disableIpv6) + "\n"));
    }
  }
};

TEST(LinuxLinks, OnlyUpPhysicalEthernetTypeLinksCount) {
  FakeSysfs fs;
  fs.link("lo", 772, "unknown", false, false, "0");
  fs.link("wlp2s0", 1, "up", true, true, "0");
  fs.link("enp3s0", 1, "up", true, false, "1");
  fs.link("enp4s0", 1, "down", true, false, "0");
  fs.link("docker0", 1, "up", false, false, "0");
  fs.link("wwan0", 519, "up", true, false, nullptr);
  std::vector<LinuxLink> links = connectedLinks(readLinks(fs.net, fs.ipv6));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].name, "enp3s0");
  EXPECT_EQ(links[0].ifindex, 3);
  EXPECT_FALSE(links[0].ipv6);
  EXPECT_FALSE(links[0].wireless);
  EXPECT_EQ(links[1].name, "wlp2s0");
  EXPECT_TRUE(links[1].ipv6);
  EXPECT_TRUE(links[1].wireless);
}

TEST(LinuxLinks, ResolvedsSettingsAreMatchedByIndexAndSortedByFamily) {
  std::map<int, ResolvedLink> resolved = {
      {2, {.servers = {"192.168.1.1", "fd00::1", "1.1.1.1#one.one.one.one", "[fd00::2]:853"},
           .domains = {"home.arpa", "~corp.example", "~."}}},
      {4, {.servers = {"10.8.0.1"}}},  // a VPN's tunnel, not a connected physical link
  };
  std::vector<LinuxLink> connected = {{.name = "enp3s0", .ifindex = 2, .ipv6 = true}, {.name = "wlp2s0", .ifindex = 3},
                                      {.name = "noindex"}};
  std::vector<AdapterInfo> adapters = linksWithDns(connected, resolved);
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].name, "enp3s0");
  EXPECT_EQ(adapters[0].ifindex, 2);
  EXPECT_THAT(adapters[0].servers, ElementsAre("192.168.1.1", "1.1.1.1"));
  EXPECT_THAT(adapters[0].servers6, ElementsAre("fd00::1", "fd00::2"));
  EXPECT_THAT(adapters[0].searchDomains, ElementsAre("home.arpa"));
  EXPECT_THAT(adapters[0].domainEntries, ElementsAre("home.arpa", "~corp.example", "~."));
  EXPECT_EQ(adapters[0].serverEntries, resolved[2].servers);
  EXPECT_TRUE(adapters[0].ipv6);
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(adapters[i].servers.empty());
    EXPECT_TRUE(adapters[i].domainEntries.empty());
  }
}

}  // namespace
}  // namespace vorel
