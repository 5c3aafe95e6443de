#include "platform/dns_control.h"

#include <cstring>

#include "base/text.h"
#include "platform/elevation.h"
#include "platform/ip_text.h"

namespace vorel {
namespace {

constexpr char kAgentV4[] = "127.0.0.1";
constexpr char kAgentV6[] = "::1";

const IpAddress* placeholders() {
  static const IpAddress kPlaceholders[3] = {
      *parseIp("fec0:0:0:ffff::1"), *parseIp("fec0:0:0:ffff::2"), *parseIp("fec0:0:0:ffff::3")};
  return kPlaceholders;
}

// The adapter names an IPv6 resolver of its own, one that is neither a placeholder nor the agent.
bool hasOwnIPv6Resolver(const AdapterInfo& adapter) {
  for (const std::string& s : adapter.servers6) {
    if (isIPv6Placeholder(s)) continue;
    return s != kAgentV6;
  }
  return false;
}

PointCommand netsh(const AdapterInfo& adapter, const char* family, std::vector<std::string> tail) {
  PointCommand c;
  c.args = {"netsh", "interface", family, "set", "dnsservers", adapter.name};
  c.args.insert(c.args.end(), tail.begin(), tail.end());
  c.adapter = adapter.name;
  c.family = family;
  return c;
}

Error runOne(const CommandRunner& run, const PointCommand& command, std::string_view action) {
  CommandOutput out = command.inProcess ? command.inProcess() : run(command.args);
  if (!out.err) return Error();
  return wrapf(out.err, "{} on {} ({}): {} ({})", action, quote(command.adapter), command.family, out.err,
               out.output);
}

}  // namespace

bool isIPv6Placeholder(std::string_view address) {
  auto ip = parseIp(address);
  if (!ip) return false;
  for (int i = 0; i < 3; ++i) {
    if (*ip == placeholders()[i]) return true;
  }
  return false;
}

bool adapterCovered(const AdapterInfo& adapter) {
  if (adapter.servers.empty() || adapter.servers.front() != kAgentV4) return false;
  for (const std::string& s : adapter.servers6) {
    if (isIPv6Placeholder(s)) continue;
    return s == kAgentV6;
  }
  return true;
}

std::vector<PointCommand> pointCommands(const std::vector<AdapterInfo>& adapters) {
  std::vector<PointCommand> out;
  for (const AdapterInfo& a : adapters) {
    out.push_back(netsh(a, "ipv4", {"static", kAgentV4, "primary"}));
    if (a.ipv6) {
      PointCommand v6 = netsh(a, "ipv6", {"static", kAgentV6, "primary"});
      // Without a resolver of its own the adapter cannot reach around the agent over IPv6, so a
      // failure to set ::1 there costs nothing.
      v6.bestEffort = !hasOwnIPv6Resolver(a);
      out.push_back(std::move(v6));
    }
  }
  return out;
}

std::vector<PointCommand> restoreCommands(const std::vector<AdapterInfo>& adapters) {
  std::vector<PointCommand> out;
  for (const AdapterInfo& a : adapters) {
    out.push_back(netsh(a, "ipv4", {"dhcp"}));
    if (a.ipv6) out.push_back(netsh(a, "ipv6", {"dhcp"}));
  }
  return out;
}

Error runNetsh(const CommandRunner& run, const std::vector<PointCommand>& commands, std::string_view action) {
  std::vector<Error> failures;
  for (const PointCommand& c : commands) {
    if (Error err = runOne(run, c, action)) failures.push_back(err);
  }
  return join(failures);
}

Result<DNSConfig> DnsControl::CurrentDNS() const {
  Result<std::vector<AdapterInfo>> adapters = enumerateAdapters();
  if (!adapters) return adapters.error();
  const AdapterInfo& first = adapters->front();
  DNSConfig cfg;
  for (const std::string& s : first.servers) {
    auto ip = parseIp(s);
    if (ip && ip->isLoopback()) continue;
    cfg.servers.push_back(s);
  }
  cfg.searchDomains = first.searchDomains;
  return cfg;
}

Error DnsControl::PointDNSAtAgent() const {
  if (!isElevated()) return notElevatedError();
  Result<std::vector<AdapterInfo>> adapters = enumerateAdapters();
  if (!adapters) return adapters.error();
  std::vector<Error> required;
  for (const PointCommand& c : pointPlan(*adapters)) {
    Error err = runNetsh(run, {c}, "set DNS");
    if (!err) continue;
    if (c.bestEffort) {
      log(fmt::format("[platform] {} — not counted as a failure: that adapter has no IPv6 resolver to reach "
                      "around the agent",
                      err));
      continue;
    }
    required.push_back(err);
  }
  return join(required);
}

Result<bool> DnsControl::DNSPointsAtAgent() const {
  Result<std::vector<AdapterInfo>> adapters = enumerateAdapters();
  if (!adapters) return adapters.error();
  for (const AdapterInfo& a : *adapters) {
    if (!adapterCovered(a)) return false;
  }
  return true;
}

Result<bool> DnsControl::DNSReferencesAgent() const {
  Result<std::vector<AdapterInfo>> adapters = enumerateAdapters();
  if (!adapters) return adapters.error();
  for (const AdapterInfo& a : *adapters) {
    for (const std::string& s : a.servers) {
      if (s == kAgentV4) return true;
    }
    for (const std::string& s : a.servers6) {
      if (s == kAgentV6) return true;
    }
  }
  return false;
}

Error DnsControl::RestoreDNS() const {
  if (!isElevated()) return notElevatedError();
  Result<std::vector<AdapterInfo>> adapters = enumerateAdapters();
  if (!adapters) return adapters.error();
  return runNetsh(run, restorePlan(*adapters), "restore DNS");
}

// --- Reading adapters.

std::string decodeDnsServer(const unsigned char* sa, size_t length, bool* ipv4) {
  constexpr unsigned kInet = 2, kInet6 = 23;
  if (length < 16) return "";
  unsigned family = static_cast<unsigned>(sa[0] | sa[1] << 8);  // little-endian, as Windows stores it
  if (family == kInet) {
    *ipv4 = true;
    return formatIp(ipv4FromBytes(sa + 4));
  }
  if (family != kInet6 || length < 28) return "";
  IpAddress a = ipv6FromBytes(sa + 8);
  if (a.isV4Mapped()) {
    *ipv4 = true;
    return formatIp(ipv4FromBytes(sa + 8 + 12));
  }
  *ipv4 = false;
  return formatIp(a);
}

bool addServerText(AdapterInfo& adapter, std::string_view text) {
  // resolvectl writes "addr%ifindex#server-name", and "[addr]:port" or "addr:port" for another port.
  text = text.substr(0, text.find('#'));
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    text = text.substr(1, close - 1);
  }
  text = text.substr(0, text.find('%'));
  std::optional<IpAddress> ip = parseIp(text);
  if (!ip && text.find('.') != std::string_view::npos) ip = parseIp(text.substr(0, text.rfind(':')));
  if (!ip) return false;
  if (ip->v4 || ip->isV4Mapped()) {
    adapter.servers.push_back(formatIp(ip->v4 ? *ip : ipv4FromBytes(ip->bytes.data() + 12)));
  } else {
    adapter.servers6.push_back(formatIp(*ip));
  }
  return true;
}

Error noAdaptersError() {
  return makeError("no connected physical adapters found (Ethernet or Wi-Fi, operationally up)");
}

Result<std::vector<AdapterInfo>> keepAdapters(const std::vector<RawAdapter>& raw) {
  std::vector<AdapterInfo> kept;
  for (const RawAdapter& r : raw) {
    if (!r.up || r.name.empty() || (r.type != kEthernetType && r.type != kWirelessType)) continue;
    AdapterInfo a;
    a.name = r.name;
    a.ipv6 = r.ipv6;
    for (const std::vector<unsigned char>& sa : r.dnsServers) {
      bool v4 = false;
      std::string text = decodeDnsServer(sa.data(), sa.size(), &v4);
      if (text.empty()) continue;
      (v4 ? a.servers : a.servers6).push_back(std::move(text));
    }
    kept.push_back(std::move(a));
  }
  if (kept.empty()) return noAdaptersError();
  return kept;
}

Result<std::vector<unsigned char>> askGrowing(const AdapterListAsk& ask,
                                              const std::function<Error(unsigned long)>& systemError) {
  constexpr unsigned long kBufferOverflow = 111;
  unsigned long size = 15000;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<unsigned char> buffer(size);
    unsigned long code = ask(buffer, &size);
    if (code == 0) return buffer;
    if (code != kBufferOverflow) {
      Error err = systemError(code);
      return wrapf(err, "enumerate adapters: {}", err);
    }
  }
  return makeError("enumerate adapters: buffer kept growing");
}

}  // namespace vorel
