// Linux's rtnetlink messages read into descriptions of network changes. A NETLINK_ROUTE socket
// subscribed to the link, address and route groups receives a message for every change, and also
// for many things a user would not call a change: a link's settings (Wi-Fi scan results come as
// link messages), an IPv6 address whose lifetime a router advertisement renewed. So the reader
// keeps what it has seen of links and addresses and tells only what differs. It learns the state
// from the answers to the socket's own dump requests, which are recorded without being told.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vorel {

class NetlinkChanges {
 public:
  // `ownPort`: the socket's netlink port id; messages addressed to it answer its own requests.
  explicit NetlinkChanges(uint32_t ownPort) : ownPort_(ownPort) {}

  struct Read {
    std::vector<std::string> changes;
    bool requestDone = false;  // the answer to the socket's own request has ended (or failed)
  };
  // One datagram, which may hold several messages; malformed ones are skipped.
  Read read(std::span<const uint8_t> datagram);

 private:
  struct Link {
    std::string name;
    bool up = false;
  };
  // Link index, address family, address bytes, prefix length.
  using AddressKey = std::tuple<int, int, std::vector<uint8_t>, int>;

  void link(uint16_t type, bool own, std::span<const uint8_t> payload, Read& out);
  void address(uint16_t type, bool own, std::span<const uint8_t> payload, Read& out);
  void route(uint16_t type, std::span<const uint8_t> payload, Read& out);
  std::string linkName(int index) const;

  uint32_t ownPort_;
  std::map<int, Link> links_;
  std::set<AddressKey> addresses_;
};

}  // namespace vorel
