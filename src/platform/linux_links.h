// Linux's network links as the DNS control sees them: the kernel's interfaces from sysfs, and the
// per-link DNS servers and domains that systemd-resolved holds (read over D-Bus, resolved_links.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dns_control.h"
#include "platform/resolved_links.h"

namespace vorel {

struct LinuxLink {
  std::string name;
  int ifindex = 0;        // the kernel's index, by which resolved knows the link
  int type = 0;           // ARPHRD_*: 1 is Ethernet, which Wi-Fi cards report too
  std::string operstate;  // "up", "down", "dormant", "unknown", ...
  bool physical = false;  // backed by a device (not a bridge, veth, tunnel or dummy)
  bool wireless = false;
  bool ipv6 = false;      // IPv6 is not disabled on it
};

// Reads every interface under `sysClassNet` (normally /sys/class/net) and whether IPv6 is enabled
// on it under `ipv6Conf` (normally /proc/sys/net/ipv6/conf).
std::vector<LinuxLink> readLinks(const std::string& sysClassNet, const std::string& ipv6Conf);

// The links that count: up, Ethernet-type and physical (wired or Wi-Fi), in name order.
std::vector<LinuxLink> connectedLinks(const std::vector<LinuxLink>& links);

// The connected links with resolved's servers and domains for each (by ifindex): the servers
// sorted by family, the domains that are not routing-only as search domains.
std::vector<AdapterInfo> linksWithDns(const std::vector<LinuxLink>& connected,
                                      const std::map<int, ResolvedLink>& resolved);

}  // namespace vorel
