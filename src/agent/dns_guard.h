// Handing system DNS back to the network when the agent stops for good (and for `restore-dns`).
// The adapter operations are process-wide and replaceable, so the logic runs against fakes.
#pragma once

#include <chrono>
#include <functional>

#include "base/asio.h"
#include "base/result.h"

namespace vorel {

struct SystemDnsOps {
  // Whether any adapter lists the agent (127.0.0.1 or ::1) as a DNS server.
  std::function<Result<bool>()> referencesAgent;
  // Returns every adapter's DNS to the network's (DHCP) servers.
  std::function<Error()> restore;
  std::chrono::milliseconds handBackLimit{20000};
};

// The process-wide operations: this system's DNS control unless a test replaced them.
SystemDnsOps& systemDnsOps();

// Returns system DNS to the network if it lists the agent, within the hand-back limit; every
// outcome is logged. The restore runs on a thread of its own and is abandoned (left to finish)
// when the limit passes.
asio::awaitable<void> handBackDNS();

}  // namespace vorel
