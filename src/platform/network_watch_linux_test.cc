/*
 * Tests the Linux watch at two levels. Hand-built rtnetlink datagrams go straight into
 * NetlinkChanges, where the port in a message's header decides whether it counts as a dump answer,
 * recorded silently, or as news to be told. Then a real watch runs in a private network namespace,
 * where the loopback link is switched on and, once the watch is destroyed, off again. The builders
 * append header, fixed body and attributes in that order, and the length is filled in last.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/netlink_events.h"
#include "platform/network_watch.h"
#include "platform/network_watch_internal.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint32_t kOwnPort = 4242;  // the watching socket's port: messages to it answer its dumps

// One rtnetlink message, built as the kernel lays it out.
class Message {
 public:
  // nlmsg_len stays zero here because the size is not known until the last attribute is added;
  // bytes() writes it. Dump answers come as multi-part messages, hence the flag for the watcher's
  // own port.
  Message(uint16_t type, uint32_t port) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_pid = port;
    h.nlmsg_flags = port == kOwnPort ? NLM_F_MULTI : 0;
    put(&h, sizeof h);
  }
  template <typename T>
  Message& body(const T& fixed) {
    // Taken by reference, an array keeps its full size here, so raw attribute bytes can be
    // appended this way too.
    put(&fixed, sizeof fixed);
    return *this;
  }
  Message& attr(uint16_t type, const void* data, size_t size) {
    rtattr a{};
    // The length covers the attribute's header and data but not the padding: "eth0" with its
    // terminator is 5 bytes, so rta_len is 9, while put() fills the attribute up to 12.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    a.rta_type = type;
    put(&a, sizeof a);
    put(data, size);
    return *this;
  }
  Message& attr(uint16_t type, const std::string& text) { return attr(type, text.c_str(), text.size() + 1); }
  Message& attr(uint16_t type, uint32_t value) { return attr(type, &value, sizeof value); }
  Message& attr(uint16_t type, const IpAddress& ip) { return attr(type, ip.bytes.data(), ip.v4 ? 4 : 16); }
  // The whole message; a wrong `length` makes a malformed one.
  std::vector<uint8_t> bytes(std::optional<uint32_t> length = std::nullopt) const {
    std::vector<uint8_t> out = bytes_;
    // Only the claim in the header changes, never the number of bytes: bytes(4096) still returns
    // the short message.
    uint32_t len = length.value_or(static_cast<uint32_t>(out.size()));
    std::memcpy(out.data(), &len, sizeof len);  // nlmsg_len comes first
    return out;
  }

 private:
  void put(const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    // Netlink aligns messages and attributes to 4 bytes, so padding after each piece puts the next
    // one where a reader looks for it.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  std::vector<uint8_t> bytes_;
};

IpAddress ip(const std::string& text) { return *parseIp(text); }
int family(const std::string& text) { return ip(text).v4 ? AF_INET : AF_INET6; }

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

Message link(uint16_t type, int index, const std::string& name, unsigned flags, uint32_t port = 0) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = index;
  m.ifi_flags = flags;
  Message msg(type, port);
  msg.body(m);
  // Without a name the attribute is left out altogether, which makes the reader fall back on the
  // link's number.
  if (!name.empty()) msg.attr(IFLA_IFNAME, name);
  return msg;
}

// `peer`: an IPv4 point-to-point address, where IFA_ADDRESS is the other end's.
Message address(uint16_t type, int index, const std::string& text, int prefix, uint32_t port = 0,
                const std::string& peer = "") {
  ifaddrmsg m{};
  m.ifa_family = static_cast<uint8_t>(family(text));
  m.ifa_prefixlen = static_cast<uint8_t>(prefix);
  m.ifa_index = static_cast<uint32_t>(index);
  Message msg(type, port);
  msg.body(m).attr(IFA_ADDRESS, ip(peer.empty() ? text : peer));
  if (m.ifa_family == AF_INET) msg.attr(IFA_LOCAL, ip(text));
  return msg;
}

// The defaults make a route that is told; the cases expecting silence override the table and type,
// or the flags.
struct RouteKind {
  uint8_t table = RT_TABLE_MAIN;
  uint8_t type = RTN_UNICAST;
  unsigned flags = 0;
};

Message route(uint16_t type, const std::string& dst, int len, const std::string& via, int oif, RouteKind kind = {}) {
  rtmsg m{};
  m.rtm_family = static_cast<uint8_t>(family(dst));
  m.rtm_dst_len = static_cast<uint8_t>(len);
  m.rtm_table = kind.table;
  m.rtm_type = kind.type;
  m.rtm_flags = kind.flags;
  Message msg(type, 0);
  msg.body(m).attr(RTA_TABLE, uint32_t{kind.table});
  if (len > 0) msg.attr(RTA_DST, ip(dst));
  if (!via.empty()) msg.attr(RTA_GATEWAY, ip(via));
  // An index of 0 leaves the link out, and the expected text then ends after "added".
  if (oif) msg.attr(RTA_OIF, static_cast<uint32_t>(oif));
  return msg;
}

std::vector<uint8_t> datagram(const std::vector<Message>& messages) {
  std::vector<uint8_t> out;
  for (const Message& m : messages) {
    auto b = m.bytes();
    // Each message is already padded to a multiple of 4, so the next one can follow directly.
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(NetlinkChanges, TellsWhatChangedAndNotWhatWasAlreadyKnown) {
  struct Case {
    std::string name;
    std::vector<Message> messages;  // one datagram
    std::vector<std::string> changes;
  };
  // Messages sent to kOwnPort set the starting state and add no expected text. In the removal case
  // the address is first recorded silently; it is told when it comes back only because removing
  // the link made the reader forget it.
  const Case cases[] = {
      {"a new link that is up", {link(RTM_NEWLINK, 2, "eth0", kUp)}, {"link eth0 up"}},
      {"the other settings of a link known from the dump",
       {link(RTM_NEWLINK, 2, "wlan0", kUp, kOwnPort), link(RTM_NEWLINK, 2, "wlan0", kUp)},
       {}},
      {"switched on but not carrying traffic is down",
       {link(RTM_NEWLINK, 2, "wlan0", kUp, kOwnPort), link(RTM_NEWLINK, 2, "wlan0", IFF_UP)},
       {"link wlan0 down"}},
      {"a link that is removed is forgotten with its addresses",
       {link(RTM_NEWLINK, 2, "wlan0", kUp, kOwnPort), address(RTM_NEWADDR, 2, "10.0.0.5", 24, kOwnPort),
        link(RTM_DELLINK, 2, "wlan0", 0), link(RTM_NEWLINK, 2, "wlan0", kUp), address(RTM_NEWADDR, 2, "10.0.0.5", 24)},
       {"link wlan0 removed", "link wlan0 up", "address 10.0.0.5 added on wlan0"}},
      {"an address renewed is no change, a new one and a removed one are",
       {link(RTM_NEWLINK, 3, "wlan0", kUp, kOwnPort), address(RTM_NEWADDR, 3, "2001:db8::5", 64, kOwnPort),
        address(RTM_NEWADDR, 3, "2001:db8::5", 64), address(RTM_NEWADDR, 3, "10.0.0.5", 32, 0, "10.0.0.6"),
        address(RTM_DELADDR, 3, "2001:db8::5", 64)},
       {"address 10.0.0.5 added on wlan0", "address 2001:db8::5 removed from wlan0"}},
      {"an address on a link not seen yet", {address(RTM_NEWADDR, 9, "fe80::1", 64)}, {"address fe80::1 added on link 9"}},
      {"routes of the main table",
       {link(RTM_NEWLINK, 3, "wlan0", kUp, kOwnPort), route(RTM_NEWROUTE, "0.0.0.0", 0, "10.0.0.1", 3),
        route(RTM_DELROUTE, "::", 0, "fe80::1", 3), route(RTM_NEWROUTE, "10.1.0.0", 16, "", 3),
        route(RTM_NEWROUTE, "0.0.0.0", 0, "10.0.0.1", 0)},
       {"default route via 10.0.0.1 added on wlan0", "default route via fe80::1 removed from wlan0",
        "route 10.1.0.0/16 added on wlan0", "default route via 10.0.0.1 added"}},
      {"routes that follow every address, and cached clones",
       {route(RTM_NEWROUTE, "10.0.0.5", 32, "", 3, {.table = RT_TABLE_LOCAL, .type = RTN_LOCAL}),
        route(RTM_NEWROUTE, "ff00::", 8, "", 3, {.table = RT_TABLE_LOCAL, .type = RTN_MULTICAST}),
        route(RTM_NEWROUTE, "2001:db8::9", 128, "fe80::1", 3, {.flags = RTM_F_CLONED})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader for each case, so that links and addresses known from one cannot silence a
    // change in the next.
    NetlinkChanges changes(kOwnPort);
    auto bytes = datagram(c.messages);
    EXPECT_THAT(changes.read(bytes).changes, ElementsAreArray(c.changes));
  }
}

TEST(NetlinkChanges, MalformedMessagesAreSkipped) {
  NetlinkChanges changes(kOwnPort);
  // A link name without room for itself: the link is told by its number.
  Message badName = link(RTM_NEWLINK, 4, "", kUp);
  // The first two bytes are the attribute's length: 200 on a little-endian machine, though the
  // whole attribute has only 8 bytes.
  uint8_t attr[] = {200, 0, IFLA_IFNAME, 0, 'e', 't', 'h', 0};
  badName.body(attr);
  auto bytes = datagram({badName});
  // A message claiming more than the datagram holds ends the reading.
  auto cut = link(RTM_NEWLINK, 5, "eth1", kUp).bytes(4096);
  // The cut message comes second, to show that what was read before it is still told.
  bytes.insert(bytes.end(), cut.begin(), cut.end());
  EXPECT_THAT(changes.read(bytes).changes, ElementsAreArray({"link 4 up"}));
  // Three bytes cannot hold even the 16-byte message header.
  EXPECT_THAT(changes.read(std::vector<uint8_t>(3, 0)).changes, IsEmpty());
}

TEST(NetlinkChanges, TheEndOfItsOwnRequestIsTold) {
  struct Case {
    uint16_t type;
    uint32_t port;
    bool done;
  };
  // An error ends a request just as a normal finish does, since the watcher sends its next dump
  // only when told that the last is done. The end of another port's request, here 77, must not set
  // that off.
  for (const Case& c : {Case{NLMSG_DONE, kOwnPort, true}, Case{NLMSG_ERROR, kOwnPort, true}, Case{NLMSG_DONE, 77, false}}) {
    NetlinkChanges changes(kOwnPort);
    auto bytes = Message(c.type, c.port).body(int32_t{0}).bytes();
    EXPECT_EQ(changes.read(bytes).requestDone, c.done) << c.type << " " << c.port;
  }
}

// Sets or clears IFF_UP on a link through a socket of the calling thread's network namespace.
bool setLinkUp(const char* name, bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  if (ok) {
    // The request writes the whole set of flags, so the current ones are read first and only
    // IFF_UP is altered.
    r.ifr_flags = static_cast<short>(up ? (r.ifr_flags | IFF_UP) : (r.ifr_flags & ~IFF_UP));
    ok = ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(NetworkWatchLinux, ReportsALinkComingUpAndNothingOnceDestroyed) {
  // The whole test runs on a thread that moves into a network namespace of its own (only that
  // thread's view changes), so the host's links are never touched: its loopback link starts down.
  std::vector<std::string> seen;
  std::vector<std::string> afterStop;
  // GoogleTest's skip and fatal assertions only return from the function they stand in, so the
  // thread leaves its outcome here and the test body acts on it after the join.
  std::string failure, skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::strerror(errno);
      return;
    }
    // Created after unshare(), so that the watch's netlink socket belongs to the new namespace.
    asio::io_context io;
    // The callback writes through this pointer, so calls made after the watch's end can be
    // collected apart from the earlier ones.
    std::vector<std::string>* sink = &seen;
    auto watch = watchNetwork(io.get_executor(), [&](std::string d) { sink->push_back(std::move(d)); });
    if (!watch) {
      failure = watch.error().text();
      return;
    }
    io.poll();  // the dumps go out and, usually, their answers come in
    if (!setLinkUp("lo", true)) {
      failure = std::string("bringing lo up: ") + std::strerror(errno);
      return;
    }
    auto want = [&] {
      return std::count(seen.begin(), seen.end(), "link lo up") &&
             std::count(seen.begin(), seen.end(), "address 127.0.0.1 added on lo");
    };
    for (auto until = std::chrono::steady_clock::now() + 10s; !want() && std::chrono::steady_clock::now() < until;) {
      io.run_one_for(100ms);
      // An io_context that runs out of work stops, and later runs would return at once without
      // this.
      io.restart();
    }
    watch->reset();
    // Told by the kernel before the watch's last turns run: must not reach the callback.
    sink = &afterStop;
    setLinkUp("lo", false);
    // Gives the socket's close, posted by the destructor, and any wait still pending their turn,
    // so that a late call would show up in afterStop.
    io.run_for(200ms);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << "no private network namespace here (needs root): " << skipped;
  ASSERT_EQ(failure, "");
  EXPECT_THAT(seen, Contains("link lo up"));
  EXPECT_THAT(seen, Contains("address 127.0.0.1 added on lo"));
  EXPECT_THAT(afterStop, IsEmpty());
}

}  // namespace
}  // namespace vorel
