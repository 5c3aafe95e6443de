// systemd-resolved's per-link DNS as the DNS control works with it: read through resolved's D-Bus
// API (busctl's JSON, so no text meant for people is parsed), changed with resolvectl, and handed
// back from a record of what each link held before the agent pointed it.
//
// NetworkManager pushes each link's servers, search domains and default-route setting into
// resolved over D-Bus; resolved cannot say what a link had before someone else changed it, and
// `resolvectl revert` wipes such a link to nothing. So pointing first records each link's own
// settings in a file (kept across a crash of the agent), adds the catch-all routing domain "~."
// to the link's domains instead of replacing them (single-label names keep their search domain),
// and the hand-back sets every recorded value back. Everything here is pure; the Linux DNS
// control does the reading, the file and the runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dns_control.h"

namespace vorel {

// One link's DNS settings in resolved, each value in the form resolvectl takes it back.
struct ResolvedLink {
  std::string name;
  int ifindex = 0;
  std::vector<std::string> servers;  // "192.168.1.1", "10.0.0.1:5353#dns.example", "[fd00::1]:853"
  std::vector<std::string> domains;  // "home.arpa", and "~corp.example" for a routing-only domain
  std::optional<bool> defaultRoute;  // resolved's DefaultRoute, when it was read
  bool operator==(const ResolvedLink&) const = default;
};

// What each pointed link held before the agent pointed it, by link name.
struct ResolvedRecord {
  std::vector<ResolvedLink> links;
  const ResolvedLink* find(std::string_view name) const;
  bool operator==(const ResolvedRecord&) const = default;
};

// The record's file: JSON, one object per link. Decoding refuses values that could not be handed
// back to resolvectl as they are (see the valid* checks).
std::string encodeResolvedRecord(const ResolvedRecord& record);
Result<ResolvedRecord> decodeResolvedRecord(std::string_view text);

// Names that go into resolvectl's argument list. A link name is what the kernel allows
// (1 to 15 bytes, no '/', no white space); neither may begin with '-', which resolvectl would
// take for an option. A domain is a DNS name of letters, digits, '-', '_' and dots, "~" before a
// routing-only one ("~." is the catch-all).
bool validLinkName(std::string_view name);
bool validDomainEntry(std::string_view entry);

// busctl's command line that reads one link's DNSEx, Domains and DefaultRoute from its object.
// The manager's own DNSEx would give every link's servers in one read, but it files a loopback
// server (the agent's 127.0.0.1 and ::1) under the loopback link, not the link it was set on.
std::vector<std::string> busctlLinkRead(int ifindex);

// That command's output (one JSON value per line) as the link's servers, domains and default
// route; name and ifindex are left for the caller.
Result<ResolvedLink> parseResolvedLink(std::string_view output);

// A server of resolved's DNSEx (family, address bytes, port, TLS server name) in resolvectl's form;
// empty when the family or length is wrong or the server name is not a valid DNS name.
std::string resolvedServerText(int family, const std::vector<unsigned char>& address, int port,
                               std::string_view serverName);

// A link names the agent when 127.0.0.1 or ::1 is among its servers.
bool linkNamesAgent(const AdapterInfo& link);

// Pointing: every link gets the agent as its only servers and its own domains (recorded ones for a
// link already pointed) with "~." added, then resolved's caches are flushed, so that no answer it
// had from the network is given again. A link that does not name the agent is captured as it is
// now (`current` carries each link's settings, default route included); a pointed link keeps its
// record. Links whose names cannot be passed to resolvectl are refused by name.
struct ResolvedPointPlan {
  std::vector<ResolvedLink> captured;  // to record before any command runs
  std::vector<PointCommand> commands;  // resolvectl runs, the flush last
  std::vector<std::string> refused;    // links whose names resolvectl could take for options
};
ResolvedPointPlan planResolvedPoint(const std::vector<ResolvedLink>& current, const std::vector<bool>& namesAgent,
                                    const ResolvedRecord& recorded);

// The record with the captured links in it (replacing their earlier entries, keeping the others'),
// merged into what the file holds at the time of writing: another pointing may have recorded links
// meanwhile (`voreld install` and the agent it started point at the same moment). False when
// nothing changes.
bool mergeCaptured(ResolvedRecord& record, const std::vector<ResolvedLink>& captured);

// Hand-back: every link that names the agent gets its recorded servers and domains back (an empty
// list as resolvectl's ""), or, with no record of it, `resolvectl revert` (all that can be done
// without knowing what it had); then a flush. A link that systemd-networkd manages is reverted
// whatever the record says: resolvectl hands its changes to networkd, whose revert brings back
// the link's own configuration and what DHCP gives it, where setting the recorded values would
// pin them over every later lease.
std::vector<PointCommand> planResolvedRestore(const std::vector<AdapterInfo>& links, const ResolvedRecord& recorded);

// After the hand-back: links that no longer name the agent leave the record, each recorded
// default-route setting that now reads otherwise is set back, and links still pointed (a failed
// restore) stay recorded for the next try.
struct ResolvedFinishPlan {
  ResolvedRecord record;
  std::vector<PointCommand> commands;
};
ResolvedFinishPlan planResolvedFinish(const std::vector<AdapterInfo>& links, const ResolvedRecord& recorded);

// Where the record lives: "resolved-links.json" in the agent's data folder.
std::string resolvedRecordPath();

// Whether systemd-networkd manages a link, from its state file (/run/systemd/netif/links/<ifindex>)
// as resolved itself decides it: an ADMIN_STATE other than pending, initialized or unmanaged.
bool networkdManages(std::string_view stateFile);

// The links of `adapters` with their resolved settings, as pointing records them.
ResolvedLink resolvedLinkOf(const AdapterInfo& adapter);

}  // namespace vorel
