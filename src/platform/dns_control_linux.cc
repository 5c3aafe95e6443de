// Linux: systemd-resolved's per-link DNS when it runs (changed with resolvectl), otherwise
// /etc/resolv.conf as one pseudo-adapter.
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/dns_control.h"
#include "platform/elevation.h"
#include "platform/linux_links.h"
#include "platform/resolv_conf.h"

namespace vorel {
namespace {

constexpr char kResolvedSocket[] = "/run/systemd/resolve/io.systemd.Resolve";

Result<std::map<std::string, std::vector<std::string>>> resolvectlListing(const CommandRunner& run,
                                                                         const char* what) {
  CommandOutput out = run({"resolvectl", what});
  if (out.err) {
    return wrapf(out.err, "enumerate adapters: resolvectl {}: {} ({})", what, out.err, trimSpace(out.output));
  }
  return parseResolvectlLinks(out.output);
}

Result<std::vector<AdapterInfo>> enumerateResolved(const CommandRunner& run) {
  std::vector<LinuxLink> links = connectedLinks(readLinks("/sys/class/net", "/proc/sys/net/ipv6/conf"));
  if (links.empty()) return noAdaptersError();
  auto servers = resolvectlListing(run, "dns");
  if (!servers) return servers.error();
  auto domains = resolvectlListing(run, "domain");
  if (!domains) return domains.error();
  return linksWithDns(links, *servers, *domains);
}

bool isResolvConf(const std::vector<AdapterInfo>& adapters) {
  return adapters.size() == 1 && adapters[0].name == ResolvConf{}.path;
}

}  // namespace

const DnsControl& systemDnsControl() {
  static const DnsControl control{
      .enumerateAdapters = []() -> Result<std::vector<AdapterInfo>> {
        if (fileExists(kResolvedSocket)) return enumerateResolved([](auto& args) { return runCommand(args); });
        Result<AdapterInfo> file = ResolvConf{}.read();
        if (!file) return wrapf(file.error(), "enumerate adapters: {}", file.error());
        return std::vector<AdapterInfo>{*file};
      },
      .run = [](const std::vector<std::string>& args) { return runCommand(args); },
      .isElevated = isElevated,
      .log = [](const std::string& line) { logLine(line); },
      .pointPlan = [](const std::vector<AdapterInfo>& adapters) {
        return isResolvConf(adapters) ? ResolvConf{}.pointPlan() : resolvedPointCommands(adapters);
      },
      .restorePlan = [](const std::vector<AdapterInfo>& adapters) {
        return isResolvConf(adapters) ? ResolvConf{}.restorePlan() : resolvedRestoreCommands(adapters);
      },
  };
  return control;
}

}  // namespace vorel
