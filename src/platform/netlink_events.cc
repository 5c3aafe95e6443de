#include "platform/netlink_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "platform/network_watch_internal.h"

namespace vorel {
namespace {

using Bytes = std::span<const uint8_t>;

// Headers are copied out rather than cast in place: a datagram's messages need not be aligned for
// the structures the kernel headers declare.
template <typename T>
std::optional<T> readStruct(Bytes bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return out;
}

// The attributes after a message's fixed header, by type; the first of each type counts.
std::map<uint16_t, Bytes> attributes(Bytes payload, size_t headerSize) {
  std::map<uint16_t, Bytes> out;
  size_t at = NLMSG_ALIGN(headerSize);
  while (at + sizeof(rtattr) <= payload.size()) {
    auto a = readStruct<rtattr>(payload.subspan(at));
    if (a->rta_len < sizeof(rtattr) || a->rta_len > payload.size() - at) break;
    out.emplace(static_cast<uint16_t>(a->rta_type & NLA_TYPE_MASK),
                payload.subspan(at + RTA_LENGTH(0), a->rta_len - RTA_LENGTH(0)));
    at += RTA_ALIGN(a->rta_len);
  }
  return out;
}

Bytes attribute(const std::map<uint16_t, Bytes>& attrs, uint16_t type) {
  auto it = attrs.find(type);
  return it == attrs.end() ? Bytes() : it->second;
}

std::optional<IpAddress> ipFrom(int family, Bytes bytes) {
  if (family == AF_INET && bytes.size() == 4) return ipv4FromBytes(bytes.data());
  if (family == AF_INET6 && bytes.size() == 16) return ipv6FromBytes(bytes.data());
  return std::nullopt;
}

std::optional<uint32_t> u32From(Bytes bytes) { return readStruct<uint32_t>(bytes); }

}  // namespace

NetlinkChanges::Read NetlinkChanges::read(std::span<const uint8_t> datagram) {
  Read out;
  size_t at = 0;
  while (at + NLMSG_HDRLEN <= datagram.size()) {
    auto h = readStruct<nlmsghdr>(datagram.subspan(at));
    if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > datagram.size() - at) break;
    Bytes payload = datagram.subspan(at + NLMSG_HDRLEN, h->nlmsg_len - NLMSG_HDRLEN);
    // Notifications carry port 0 (the kernel's) or the port of whoever asked for the change; only
    // answers to this socket's own requests carry its port.
    const bool own = ownPort_ != 0 && h->nlmsg_pid == ownPort_;
    switch (h->nlmsg_type) {
      case NLMSG_DONE:
      case NLMSG_ERROR:
        if (own) out.requestDone = true;
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        link(h->nlmsg_type, own, payload, out);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        address(h->nlmsg_type, own, payload, out);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        if (!own) route(h->nlmsg_type, payload, out);
        break;
      default:
        break;
    }
    at += NLMSG_ALIGN(h->nlmsg_len);
  }
  return out;
}

void NetlinkChanges::link(uint16_t type, bool own, std::span<const uint8_t> payload, Read& out) {
  auto m = readStruct<ifinfomsg>(payload);
  if (!m) return;
  const int index = m->ifi_index;
  Bytes nameAttr = attribute(attributes(payload, sizeof(ifinfomsg)), IFLA_IFNAME);
  std::string name(reinterpret_cast<const char*>(nameAttr.data()), nameAttr.size());
  name = name.substr(0, name.find('\0'));

  if (type == RTM_DELLINK) {
    LinkRef ref{name.empty() ? linkName(index) : name, index};
    links_.erase(index);
    std::erase_if(addresses_, [&](const AddressKey& k) { return std::get<0>(k) == index; });
    if (!own) out.changes.push_back(linkChangeText(ref, "removed"));
    return;
  }
  // IFF_RUNNING is the kernel's word for an operational state of up (or unknown, as loopback
  // reports): the link carries traffic, not merely was switched on.
  const bool up = (m->ifi_flags & IFF_UP) && (m->ifi_flags & IFF_RUNNING);
  auto [it, added] = links_.try_emplace(index);
  Link& l = it->second;
  if (!name.empty()) l.name = name;
  const bool changed = added || l.up != up;
  l.up = up;
  if (!own && changed) out.changes.push_back(linkChangeText({l.name, index}, up ? "up" : "down"));
}

void NetlinkChanges::address(uint16_t type, bool own, std::span<const uint8_t> payload, Read& out) {
  auto m = readStruct<ifaddrmsg>(payload);
  if (!m) return;
  auto attrs = attributes(payload, sizeof(ifaddrmsg));
  // For IPv4, IFA_LOCAL is the computer's own address; IFA_ADDRESS is the peer's on a
  // point-to-point link. IPv6 has only IFA_ADDRESS.
  Bytes bytes = attribute(attrs, IFA_LOCAL);
  if (m->ifa_family != AF_INET || bytes.empty()) bytes = attribute(attrs, IFA_ADDRESS);
  std::optional<IpAddress> ip = ipFrom(m->ifa_family, bytes);
  if (!ip) return;
  const int index = static_cast<int>(m->ifa_index);
  AddressKey key{index, m->ifa_family, std::vector<uint8_t>(bytes.begin(), bytes.end()), m->ifa_prefixlen};
  const LinkRef ref{linkName(index), index};
  if (type == RTM_NEWADDR) {
    // An address already known is only having its lifetimes renewed or its flags changed.
    if (addresses_.insert(std::move(key)).second && !own) out.changes.push_back(addressChangeText(*ip, true, ref));
    return;
  }
  addresses_.erase(key);
  if (!own) out.changes.push_back(addressChangeText(*ip, false, ref));
}

void NetlinkChanges::route(uint16_t type, std::span<const uint8_t> payload, Read& out) {
  auto m = readStruct<rtmsg>(payload);
  if (!m || (m->rtm_family != AF_INET && m->rtm_family != AF_INET6)) return;
  auto attrs = attributes(payload, sizeof(rtmsg));
  const uint32_t table = u32From(attribute(attrs, RTA_TABLE)).value_or(m->rtm_table);
  // The main table's unicast routes are where traffic goes. The local table (the computer's own
  // and broadcast addresses), multicast routes and cached clones change with every address and
  // path and tell nothing more.
  if (table != RT_TABLE_MAIN || m->rtm_type != RTN_UNICAST || (m->rtm_flags & RTM_F_CLONED)) return;
  const int family = m->rtm_family;
  IpAddress destination = family == AF_INET ? IpAddress{.v4 = true} : IpAddress{};
  if (m->rtm_dst_len > 0) {
    std::optional<IpAddress> dst = ipFrom(family, attribute(attrs, RTA_DST));
    if (!dst) return;
    destination = *dst;
  }
  std::optional<IpAddress> via = ipFrom(family, attribute(attrs, RTA_GATEWAY));
  const int index = static_cast<int>(u32From(attribute(attrs, RTA_OIF)).value_or(0));
  const LinkRef ref{index ? linkName(index) : "", index};
  out.changes.push_back(routeChangeText(destination, m->rtm_dst_len, via, type == RTM_NEWROUTE ? "added" : "removed", ref));
}

std::string NetlinkChanges::linkName(int index) const {
  auto it = links_.find(index);
  return it == links_.end() ? "" : it->second.name;
}

}  // namespace vorel
