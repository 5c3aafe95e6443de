// Who holds the loopback port the local API's clients are about to trust. Any local user may bind
// 127.0.0.1:8453 while the agent is not listening (a restart, an update) and would then receive
// pairing codes and could show a false "Protected"; so before the command line or the tray sends
// anything, they check that every listener a connection to that port could reach is the agent's.
//
// The OS is read into a plain list of listeners and the verdict is a pure function, tested on every
// system. Linux: the owner uid of each listening socket (/proc/net/tcp and tcp6); the agent runs as
// root. Windows: the owning process of each listening row (GetExtendedTcpTable); the agent is the
// process of the service "voreld" (QueryServiceStatusEx), or voreld.exe from this program's own
// folder running elevated (the agent started by hand, as `voreld run`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorel {

struct PortListener {
  uint32_t address = 0;  // IPv4 in host order (0x7f000001 is 127.0.0.1); 0 is any address, v6 too
  uint16_t port = 0;
  std::optional<uint32_t> uid;  // the socket's owner, where the system says (Linux)
  std::optional<uint32_t> pid;  // its process, where the system says (Windows)
  std::string name;             // the user's (Linux) or the program's (Windows) name, "" if unknown
  std::optional<uint64_t> inode;  // the socket's inode (Linux)
  bool agent = false;  // the system's reader recognised the agent's own process (Windows)
  bool ours = false;   // the socket belongs to this very process (a program talking to itself)
  bool operator==(const PortListener&) const = default;
};

// The refusal: something other than the agent listens there (`listener`), or no listener could be
// found at all (none). Its text is the sentence for the user.
class ListenerRefusedError : public ErrorNode {
 public:
  ListenerRefusedError(std::string text, std::optional<PortListener> who)
      : ErrorNode(std::move(text)), listener(std::move(who)) {}
  std::optional<PortListener> listener;
};

// Nothing when every listener among `listeners` that a connection to 127.0.0.1:`port` could reach
// is the agent's (root's socket, one the reader recognised, or this process's own) and there is
// at least one; else
// the refusal, naming the first other listener, or saying that none was found.
Error listenerVerdict(const std::vector<PortListener>& listeners, uint16_t port);

// The listening sockets in the text of /proc/net/tcp (`v6` false) or /proc/net/tcp6: each with its
// uid and inode. IPv6 rows are kept only when they can take IPv4 connections (the any address, or a mapped
// IPv4 address); an unreadable row is an error.
Result<std::vector<PortListener>> parseProcNetTcp(std::string_view text, bool v6);

// This system's listeners on `port`, then the verdict. Cheap enough for every request.
Error checkAgentListener(uint16_t port);

}  // namespace vorel
