#include "platform/resolved_links.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json_depth.h"
#include "base/text.h"
#include "platform/ip_text.h"

namespace vorel {
namespace {

using ojson = nlohmann::ordered_json;

constexpr char kAgentV4[] = "127.0.0.1";
constexpr char kAgentV6[] = "::1";
constexpr char kCatchAll[] = "~.";
constexpr char kBusName[] = "org.freedesktop.resolve1";
constexpr int kAfInet = 2, kAfInet6 = 10;  // Linux's address families, as resolved sends them

PointCommand resolvectl(std::string_view link, const char* action, std::vector<std::string> tail) {
  PointCommand c;
  c.args = {"resolvectl", action};
  if (!link.empty()) c.args.emplace_back(link);
  c.args.insert(c.args.end(), tail.begin(), tail.end());
  c.adapter = std::string(link);
  c.family = action;
  return c;
}

// resolvectl reads a lone "" as "clear the list"; no values at all would ask it to print them.
std::vector<std::string> orCleared(std::vector<std::string> values) {
  if (values.empty()) values.emplace_back("");
  return values;
}

// The domains as pointing sets them: the link's own, then the catch-all once.
std::vector<std::string> withCatchAll(std::vector<std::string> domains) {
  std::erase(domains, kCatchAll);
  domains.emplace_back(kCatchAll);
  return domains;
}

PointCommand flushCaches() { return resolvectl("", "flush-caches", {}); }

bool dnsNameChars(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.';
  });
}

// A server as resolvectl takes it: the address, the port and the TLS name; the name is the only
// part that comes as text from outside.
bool validServerEntry(std::string_view entry) {
  size_t hash = entry.find('#');
  if (hash != std::string_view::npos && !dnsNameChars(entry.substr(hash + 1))) return false;
  AdapterInfo probe;
  return addServerText(probe, entry);
}

Result<nlohmann::json> busctlValue(std::string_view line, const char* type) {
  ParsedJson<nlohmann::json> parsed = parseJsonWithin(line, 8);
  if (parsed.fault != JsonFault::kNone || !parsed.value.is_object()) {
    return errorf("busctl printed {} where a JSON value was expected", quote(line));
  }
  auto t = parsed.value.find("type");
  auto data = parsed.value.find("data");
  if (t == parsed.value.end() || data == parsed.value.end() || *t != type) {
    return errorf("busctl printed a value of another type than {}: {}", type, quote(line));
  }
  return *data;
}

}  // namespace

const ResolvedLink* ResolvedRecord::find(std::string_view name) const {
  for (const ResolvedLink& l : links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

bool validLinkName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char ch) { return ch == '/' || ch == ':' || static_cast<unsigned char>(ch) <= ' '; });
}

bool validDomainEntry(std::string_view entry) {
  if (entry == kCatchAll) return true;
  if (!entry.empty() && entry.front() == '~') entry.remove_prefix(1);
  return dnsNameChars(entry) && entry != ".";
}

std::string encodeResolvedRecord(const ResolvedRecord& record) {
  ojson links = ojson::array();
  for (const ResolvedLink& l : record.links) {
    ojson link = {{"name", l.name}, {"ifindex", l.ifindex}, {"dns", l.servers}, {"domains", l.domains}};
    link["default_route"] = l.defaultRoute ? ojson(*l.defaultRoute) : ojson(nullptr);
    links.push_back(std::move(link));
  }
  return ojson{{"links", std::move(links)}}.dump(2) + "\n";
}

Result<ResolvedRecord> decodeResolvedRecord(std::string_view text) {
  ParsedJson<nlohmann::json> parsed = parseJsonWithin(text, 8);
  if (parsed.fault != JsonFault::kNone || !parsed.value.is_object()) return makeError("not a JSON object");
  ResolvedRecord record;
  try {
    for (const nlohmann::json& l : parsed.value.at("links")) {
      ResolvedLink link{
          .name = l.at("name").get<std::string>(),
          .ifindex = l.at("ifindex").get<int>(),
          .servers = l.at("dns").get<std::vector<std::string>>(),
          .domains = l.at("domains").get<std::vector<std::string>>(),
      };
      if (!l.at("default_route").is_null()) link.defaultRoute = l.at("default_route").get<bool>();
      if (!validLinkName(link.name)) return errorf("link name {} cannot be handed to resolvectl", quote(link.name));
      for (const std::string& s : link.servers) {
        if (!validServerEntry(s)) return errorf("link {}: {} is not a DNS server", link.name, quote(s));
      }
      for (const std::string& d : link.domains) {
        if (!validDomainEntry(d)) return errorf("link {}: {} is not a domain", link.name, quote(d));
      }
      record.links.push_back(std::move(link));
    }
  } catch (const nlohmann::json::exception& e) {
    return errorf("not a record of resolved's links: {}", e.what());
  }
  return record;
}

std::vector<std::string> busctlLinkRead(int ifindex) {
  // D-Bus object paths escape every character that is not a letter or digit as _xx, and a leading
  // digit too: link 3 is ".../link/_33", link 12 ".../link/_312".
  std::string index = std::to_string(ifindex);
  std::string path = fmt::format("/org/freedesktop/resolve1/link/_{:02x}{}", index[0], index.substr(1));
  return {"busctl", "--json=short", "get-property", kBusName, path, "org.freedesktop.resolve1.Link",
          "DNSEx", "Domains", "DefaultRoute"};
}

std::string resolvedServerText(int family, const std::vector<unsigned char>& address, int port,
                               std::string_view serverName) {
  std::string text;
  if (family == kAfInet && address.size() == 4) {
    text = formatIp(ipv4FromBytes(address.data()));
    if (port != 0) text += fmt::format(":{}", port);
  } else if (family == kAfInet6 && address.size() == 16) {
    text = formatIp(ipv6FromBytes(address.data()));
    if (port != 0) text = fmt::format("[{}]:{}", text, port);
  } else {
    return "";
  }
  if (!serverName.empty()) {
    if (!dnsNameChars(serverName)) return "";
    text += "#" + std::string(serverName);
  }
  return text;
}

Result<ResolvedLink> parseResolvedLink(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::string_view line : splitLines(output)) {
    if (!trimSpace(line).empty()) lines.push_back(line);
  }
  if (lines.size() != 3) {
    return errorf("busctl printed {} values where DNSEx, Domains and DefaultRoute were asked for", lines.size());
  }
  Result<nlohmann::json> servers = busctlValue(lines[0], "a(iayqs)");
  if (!servers) return servers.error();
  Result<nlohmann::json> domains = busctlValue(lines[1], "a(sb)");
  if (!domains) return domains.error();
  Result<nlohmann::json> route = busctlValue(lines[2], "b");
  if (!route) return route.error();
  ResolvedLink link;
  try {
    for (const nlohmann::json& s : *servers) {
      std::string text = resolvedServerText(s.at(0).get<int>(), s.at(1).get<std::vector<unsigned char>>(),
                                            s.at(2).get<int>(), s.at(3).get<std::string>());
      // An entry resolved holds but resolvectl could not be given back (a server name with odd
      // characters) is left out of the reading rather than restored mangled.
      if (!text.empty()) link.servers.push_back(std::move(text));
    }
    for (const nlohmann::json& d : *domains) {
      std::string entry = (d.at(1).get<bool>() ? "~" : "") + d.at(0).get<std::string>();
      if (validDomainEntry(entry)) link.domains.push_back(std::move(entry));
    }
    link.defaultRoute = route->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return errorf("busctl's DNSEx, Domains or DefaultRoute is not as resolved sends it: {}", e.what());
  }
  return link;
}

bool networkdManages(std::string_view stateFile) {
  for (std::string_view line : splitLines(stateFile)) {
    if (line.rfind("ADMIN_STATE=", 0) != 0) continue;
    std::string_view state = trimSpace(line.substr(12));
    return !state.empty() && state != "pending" && state != "initialized" && state != "unmanaged";
  }
  return false;
}

bool linkNamesAgent(const AdapterInfo& link) {
  return std::find(link.servers.begin(), link.servers.end(), kAgentV4) != link.servers.end() ||
         std::find(link.servers6.begin(), link.servers6.end(), kAgentV6) != link.servers6.end();
}

ResolvedLink resolvedLinkOf(const AdapterInfo& adapter) {
  return ResolvedLink{.name = adapter.name,
                      .ifindex = adapter.ifindex,
                      .servers = adapter.serverEntries,
                      .domains = adapter.domainEntries,
                      .defaultRoute = adapter.defaultRoute};
}

ResolvedPointPlan planResolvedPoint(const std::vector<ResolvedLink>& current, const std::vector<bool>& namesAgent,
                                    const ResolvedRecord& recorded) {
  ResolvedPointPlan plan;
  for (size_t i = 0; i < current.size(); ++i) {
    const ResolvedLink& link = current[i];
    if (!validLinkName(link.name)) {
      plan.refused.push_back(link.name);
      continue;
    }
    const ResolvedLink* before = recorded.find(link.name);
    std::vector<std::string> domains = link.domains;
    if (!namesAgent[i]) {
      // The link's own settings, before anything changes them. Another program that took the
      // link's servers back (a VPN client) may have left the domains as the agent set them: those
      // are not the network's, the recorded ones are.
      ResolvedLink own = link;
      if (before && link.domains == withCatchAll(before->domains)) own.domains = before->domains;
      domains = own.domains;
      plan.captured.push_back(std::move(own));
    } else if (before) {
      domains = before->domains;
    }  // else pointed earlier with nothing recorded: it keeps what it has now
    plan.commands.push_back(resolvectl(link.name, "dns", {kAgentV4, kAgentV6}));
    plan.commands.push_back(resolvectl(link.name, "domain", withCatchAll(std::move(domains))));
  }
  if (!plan.commands.empty()) plan.commands.push_back(flushCaches());
  return plan;
}

bool mergeCaptured(ResolvedRecord& record, const std::vector<ResolvedLink>& captured) {
  bool changed = false;
  for (const ResolvedLink& link : captured) {
    auto kept = std::find_if(record.links.begin(), record.links.end(),
                             [&](const ResolvedLink& r) { return r.name == link.name; });
    if (kept == record.links.end()) {
      record.links.push_back(link);
      changed = true;
    } else if (!(*kept == link)) {
      *kept = link;
      changed = true;
    }
  }
  return changed;
}

std::vector<PointCommand> planResolvedRestore(const std::vector<AdapterInfo>& links, const ResolvedRecord& recorded) {
  std::vector<PointCommand> out;
  for (const AdapterInfo& link : links) {
    if (!linkNamesAgent(link) || !validLinkName(link.name)) continue;
    const ResolvedLink* before = recorded.find(link.name);
    if (before && !link.networkdManaged) {
      out.push_back(resolvectl(link.name, "dns", orCleared(before->servers)));
      out.push_back(resolvectl(link.name, "domain", orCleared(before->domains)));
    } else {
      out.push_back(resolvectl(link.name, "revert", {}));
    }
  }
  if (!out.empty()) out.push_back(flushCaches());
  return out;
}

ResolvedFinishPlan planResolvedFinish(const std::vector<AdapterInfo>& links, const ResolvedRecord& recorded) {
  ResolvedFinishPlan plan;
  for (const ResolvedLink& before : recorded.links) {
    auto link = std::find_if(links.begin(), links.end(), [&](const AdapterInfo& a) { return a.name == before.name; });
    // Still pointed (its restore failed), or gone from the connected links for now: the record
    // is what a later hand-back needs.
    if (link == links.end() || linkNamesAgent(*link)) {
      plan.record.links.push_back(before);
      continue;
    }
    if (before.defaultRoute && link->defaultRoute && *link->defaultRoute != *before.defaultRoute &&
        !link->networkdManaged) {
      plan.commands.push_back(resolvectl(before.name, "default-route", {*before.defaultRoute ? "yes" : "no"}));
    }
  }
  return plan;
}

}  // namespace vorel
