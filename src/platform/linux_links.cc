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

std::map<std::string, std::vector<std::string>> parseResolvectlLinks(std::string_view output) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    if (line.rfind("Link ", 0) != 0) continue;
    size_t open = line.find(" (");
    size_t close = line.find("):");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::vector<std::string>& entries = out[std::string(line.substr(open + 2, close - open - 2))];
    for (std::string_view entry : splitFields(line.substr(close + 2))) entries.emplace_back(entry);
  }
  return out;
}

std::vector<AdapterInfo> linksWithDns(const std::vector<LinuxLink>& connected,
                                      const std::map<std::string, std::vector<std::string>>& servers,
                                      const std::map<std::string, std::vector<std::string>>& domains) {
  std::vector<AdapterInfo> out;
  for (const LinuxLink& l : connected) {
    AdapterInfo a;
    a.name = l.name;
    a.ipv6 = l.ipv6;
    if (auto it = servers.find(l.name); it != servers.end()) {
      for (const std::string& s : it->second) addServerText(a, s);
    }
    if (auto it = domains.find(l.name); it != domains.end()) {
      for (const std::string& d : it->second) {
        if (!d.empty() && d[0] != '~') a.searchDomains.push_back(d);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace vorel
