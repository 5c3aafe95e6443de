// System DNS control: reading the connected adapters' DNS servers, pointing them at the agent
// (127.0.0.1 and ::1), testing whether they still point there, and handing them back to the
// network. The only code that touches system DNS.
//
// The logic here is pure and the same on every system: the operating system is read into a list
// of AdapterInfo snapshots, decisions are functions of that list, and changes are command lines
// (netsh on Windows, resolvectl on Linux) that a replaceable runner executes. Nothing is kept
// between calls and nothing is locked; each call reads the adapters afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command.h"

namespace vorel {

// One connected Ethernet or Wi-Fi adapter (Windows) or network link (Linux).
struct AdapterInfo {
  std::string name;                 // what netsh or resolvectl calls it
  std::vector<std::string> servers;   // IPv4 DNS servers (IPv4-mapped IPv6 included), dotted quads
  bool ipv6 = false;                  // IPv6 is enabled on it
  std::vector<std::string> servers6;  // the other (IPv6) DNS servers, compressed text
  std::vector<std::string> searchDomains;  // Linux only: the link's search domains
  // Linux with systemd-resolved only: the link's index, and its servers and domains as resolvectl
  // takes them ("10.0.0.1:5353#name", "~corp.example" for a routing-only domain), in its order.
  int ifindex = 0;
  std::vector<std::string> serverEntries;
  std::vector<std::string> domainEntries;
  std::optional<bool> defaultRoute;
  bool networkdManaged = false;  // systemd-networkd configures the link (resolved then asks it)
};

// What pairing stores as the network's own resolvers.
struct DNSConfig {
  std::vector<std::string> servers;
  std::vector<std::string> searchDomains;
};

// One step of a change: the command line (program first) and the adapter and the address family
// (or resolvectl action) it concerns, for error texts. A best-effort step's failure is logged,
// not counted. A step that is not a program (rewriting /etc/resolv.conf) brings its own body.
struct PointCommand {
  std::vector<std::string> args;
  bool bestEffort = false;
  std::string adapter;
  std::string family;
  std::function<CommandOutput()> inProcess;
};

// Windows' stand-ins when an adapter has no IPv6 DNS server: fec0:0:0:ffff::1, ::2 and ::3, in any
// textual form.
bool isIPv6Placeholder(std::string_view address);

// The adapter's first IPv4 server is 127.0.0.1, and its first IPv6 server that is not a
// placeholder (if any) is ::1.
bool adapterCovered(const AdapterInfo& adapter);

// netsh: per adapter "interface ipv4 set dnsservers <name> static 127.0.0.1 primary", and for IPv6
// adapters the same with ::1 — best-effort when the adapter has no IPv6 resolver of its own.
std::vector<PointCommand> pointCommands(const std::vector<AdapterInfo>& adapters);
// netsh: per adapter "... set dnsservers <name> dhcp" for IPv4, and IPv6 when enabled.
std::vector<PointCommand> restoreCommands(const std::vector<AdapterInfo>& adapters);

// Runs every command in order (a failure does not stop the later ones) and returns the failures
// as one error, each "<action> on "<adapter>" (<family>): <error> (<output>)", joined by newlines.
Error runNetsh(const CommandRunner& run, const std::vector<PointCommand>& commands, std::string_view action);

// The operations with their replaceable parts. systemDnsControl() holds this system's production
// values; tests build their own.
struct DnsControl {
  std::function<Result<std::vector<AdapterInfo>>()> enumerateAdapters;
  CommandRunner run;
  std::function<bool()> isElevated;
  std::function<void(const std::string&)> log;
  std::function<std::vector<PointCommand>(const std::vector<AdapterInfo>&)> pointPlan = pointCommands;
  std::function<std::vector<PointCommand>(const std::vector<AdapterInfo>&)> restorePlan = restoreCommands;

  // The first adapter's IPv4 servers without loopback ones, and its search domains.
  Result<DNSConfig> CurrentDNS() const;
  // Points every adapter at the agent; the not-elevated error when not elevated.
  Error PointDNSAtAgent() const;
  // Every adapter is covered.
  Result<bool> DNSPointsAtAgent() const;
  // Some adapter lists 127.0.0.1 or ::1 anywhere: it still depends on the agent.
  Result<bool> DNSReferencesAgent() const;
  // Hands every adapter back to the network's (DHCP) servers.
  Error RestoreDNS() const;
};

// This system's production operations (built on first use; safe to share between threads).
const DnsControl& systemDnsControl();

// --- Reading adapters: the decoding shared by the system readers, pure so it is tested anywhere.

// A DNS server as a socket address in Windows' layout (family 2 with the IPv4 address at byte 4;
// family 23 with the IPv6 address at byte 8 of at least 28 bytes). Sets `ipv4` for IPv4 and
// IPv4-mapped addresses. Empty when the address is too short or of another family.
std::string decodeDnsServer(const unsigned char* sockaddr, size_t length, bool* ipv4);

// One address as a DNS server list shows it (resolvectl may add "%ifindex", ":port" or "#name").
// Sorted into `adapter`'s servers or servers6; false when it is not an address.
bool addServerText(AdapterInfo& adapter, std::string_view text);

// The error when no adapter qualifies.
Error noAdaptersError();

// One adapter as the system lists it, before the choice of adapters.
struct RawAdapter {
  std::string name;
  unsigned long type = 0;        // 6 Ethernet, 71 IEEE 802.11 (Windows' interface types)
  bool up = false;               // operationally up
  bool ipv6 = false;
  std::vector<std::vector<unsigned char>> dnsServers;  // socket addresses, in the system's order
};
inline constexpr unsigned long kEthernetType = 6;
inline constexpr unsigned long kWirelessType = 71;

// Keeps the adapters that are up, Ethernet or Wi-Fi and named, in order, with their decoded
// servers; the "no connected physical adapters" error when none is left.
Result<std::vector<AdapterInfo>> keepAdapters(const std::vector<RawAdapter>& raw);

// Windows' adapter list, asked for with a growing buffer: ask(buffer, &size) fills the buffer and
// returns a Windows error code, where 111 (buffer overflow) means `size` now holds what is needed.
// Starts at 15,000 bytes and asks at most 4 times; other codes go through systemError.
using AdapterListAsk = std::function<unsigned long(std::vector<unsigned char>& buffer, unsigned long* size)>;
Result<std::vector<unsigned char>> askGrowing(const AdapterListAsk& ask,
                                              const std::function<Error(unsigned long)>& systemError);

}  // namespace vorel
