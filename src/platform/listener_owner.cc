#include "platform/listener_owner.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>

#include "base/text.h"

namespace vorel {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Whether a connection to 127.0.0.1 can land on a socket bound to `address`.
bool takesLoopback(uint32_t address) { return address == kLoopback || address == 0; }

bool isAgent(const PortListener& l) { return l.agent || l.ours || (l.uid && *l.uid == 0); }

std::string describe(const PortListener& l) {
  if (l.uid) {
    return l.name.empty() ? fmt::format("a program of user id {}", *l.uid)
                          : fmt::format("a program of user {}, id {}", l.name, *l.uid);
  }
  if (l.pid) return l.name.empty() ? fmt::format("process {}", *l.pid) : fmt::format("{}, process {}", l.name, *l.pid);
  return "a program the system does not name";
}

std::optional<uint64_t> hexField(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The kernel prints each 32-bit word of an address as a native integer holding network-order
// bytes: on a little-endian machine 127.0.0.1 reads "0100007F".
uint32_t wordToHost(uint32_t printed) {
  if constexpr (std::endian::native == std::endian::big) return printed;
  return (printed >> 24) | ((printed >> 8) & 0xff00) | ((printed << 8) & 0xff0000) | (printed << 24);
}

// "0100007F" (IPv4) or 32 hex digits (IPv6) → the IPv4 address a v4 connection could reach there.
std::optional<uint32_t> ipv4Reach(std::string_view hex, bool v6) {
  if (!v6) {
    auto v = hex.size() == 8 ? hexField(hex) : std::nullopt;
    if (!v) return std::nullopt;
    return wordToHost(static_cast<uint32_t>(*v));
  }
  if (hex.size() != 32) return std::nullopt;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    auto v = hexField(hex.substr(static_cast<size_t>(i) * 8, 8));
    if (!v) return std::nullopt;
    words[i] = wordToHost(static_cast<uint32_t>(*v));
  }
  if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0) return 0u;  // [::]
  if (words[0] == 0 && words[1] == 0 && words[2] == 0xffff) return words[3];       // [::ffff:a.b.c.d]
  return std::nullopt;  // a v6 address proper: no IPv4 connection lands there
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Error listenerVerdict(const std::vector<PortListener>& listeners, uint16_t port) {
  bool agentSeen = false;
  for (const PortListener& l : listeners) {
    if (l.port != port || !takesLoopback(l.address)) continue;
    if (!isAgent(l)) {
      return makeTypedError<ListenerRefusedError>(
          fmt::format("Something other than the Vorel agent is listening on 127.0.0.1:{} ({}), so nothing was "
                      "sent to it. Restart the computer; if this comes back, contact support.",
                      port, describe(l)),
          l);
    }
    agentSeen = true;
  }
  if (agentSeen) return Error();
  return makeTypedError<ListenerRefusedError>(
      fmt::format("Couldn't tell which program is listening on 127.0.0.1:{}, so nothing was sent to it. Try again "
                  "in a minute.",
                  port),
      std::nullopt);
}

Result<std::vector<PortListener>> parseProcNetTcp(std::string_view text, bool v6) {
  std::vector<PortListener> out;
  bool header = true;
  for (std::string_view line : splitLines(text)) {
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      continue;
    }
    const std::vector<std::string_view> f = fieldsOf(line);
    if (f.empty()) continue;
    // sl, local address:port, remote, state, tx:rx queues, timer, retransmits, uid, timeout, inode
    if (f.size() < 10) return errorf("tcp table: a row of {} fields: {}", f.size(), quote(line));
    if (f[3] != "0A") continue;  // TCP_LISTEN
    const size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) return errorf("tcp table: an unreadable address: {}", quote(line));
    const std::optional<uint64_t> port = hexField(f[1].substr(colon + 1));
    uint32_t uid = 0;
    uint64_t inode = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    auto [inodeEnd, inodeEc] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (!port || *port > 65535 || ec != std::errc() || end != f[7].data() + f[7].size() || inodeEc != std::errc() ||
        inodeEnd != f[9].data() + f[9].size()) {
      return errorf("tcp table: an unreadable row: {}", quote(line));
    }
    const std::optional<uint32_t> address = ipv4Reach(f[1].substr(0, colon), v6);
    if (!address && !v6) return errorf("tcp table: an unreadable address: {}", quote(line));
    if (!address) continue;
    out.push_back(PortListener{.address = *address, .port = static_cast<uint16_t>(*port), .uid = uid, .inode = inode});
  }
  return out;
}

}  // namespace vorel
