#include "platform/linux_links.h"

#include <dirent.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"

namespace vorel {
namespace {

std::string readSmall(const std::string& path) {
  Result<std::string> r = readFile(path, 4096);
  return r ? std::string(trimSpace(*r)) : std::string();
}

}  // namespace

std::vector<LinuxLink> readLinks(const std::string& sysClassNet, const std::string& ipv6Conf) {
  std::vector<LinuxLink> links;
  DIR* dir = ::opendir(sysClassNet.c_str());
  if (!dir) return links;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string base = joinPath(sysClassNet, name);
    LinuxLink l;
    l.name = name;
    l.ifindex = std::atoi(readSmall(joinPath(base, "ifindex")).c_str());
    l.type = std::atoi(readSmall(joinPath(base, "type")).c_str());
    l.operstate = readSmall(joinPath(base, "operstate"));
    l.physical = fileExists(joinPath(base, "device"));
    l.wireless = fileExists(joinPath(base, "wireless")) || fileExists(joinPath(base, "phy80211"));
    std::string disabled = readSmall(joinPath(joinPath(ipv6Conf, name), "disable_ipv6"));
    l.ipv6 = disabled == "0";
    links.push_back(std::move(l));
  }
  ::closedir(dir);
  return links;
}

std::vector<LinuxLink> connectedLinks(const std::vector<LinuxLink>& links) {
  constexpr int kArphrdEther = 1;
  std::vector<LinuxLink> out;
  for (const LinuxLink& l : links) {
    if (l.type == kArphrdEther && l.operstate == "up" && l.physical) out.push_back(l);
  }
  std::sort(out.begin(), out.end(), [](const LinuxLink& a, const LinuxLink& b) { return a.name < b.name; });
  return out;
}

std::vector<AdapterInfo> linksWithDns(const std::vector<LinuxLink>& connected,
                                      const std::map<int, ResolvedLink>& resolved) {
  std::vector<AdapterInfo> out;
  for (const LinuxLink& l : connected) {
    AdapterInfo a;
    a.name = l.name;
    a.ipv6 = l.ipv6;
    a.ifindex = l.ifindex;
    if (auto it = resolved.find(l.ifindex); l.ifindex > 0 && it != resolved.end()) {
      a.serverEntries = it->second.servers;
      a.domainEntries = it->second.domains;
      a.defaultRoute = it->second.defaultRoute;
    }
    for (const std::string& s : a.serverEntries) addServerText(a, s);
    for (const std::string& d : a.domainEntries) {
      if (d[0] != '~') a.searchDomains.push_back(d);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace vorel
