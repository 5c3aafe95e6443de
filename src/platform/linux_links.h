// Linux's network links as the DNS control sees them: the kernel's interfaces from sysfs, and the
// per-link DNS servers and search domains that systemd-resolved holds (read through resolvectl).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dns_control.h"

namespace vorel {

struct LinuxLink {
  std::string name;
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

// resolvectl's per-link listing ("Link 2 (eth0): 10.0.0.1 fe80::1%2"), as link name → entries;
// the "Global:" line is left out.
std::map<std::string, std::vector<std::string>> parseResolvectlLinks(std::string_view output);

// The connected links with their resolved servers and search domains ("~." routing-only domains
// are not search domains).
std::vector<AdapterInfo> linksWithDns(const std::vector<LinuxLink>& connected,
                                      const std::map<std::string, std::vector<std::string>>& servers,
                                      const std::map<std::string, std::vector<std::string>>& domains);

}  // namespace vorel
