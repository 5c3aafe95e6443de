// Guarding system DNS: the drift monitor, which keeps the adapters pointed at the agent and makes
// a change by another program visible, and the hand-back to the network when the agent stops for
// good (and for `restore-dns`). The adapter operations are replaceable, so the logic runs against
// fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/asio.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/oneshot.h"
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

// What the drift monitor works with. The operations block (they read or change the adapters) and
// are run off the event loop.
struct DriftWatch {
  std::function<Result<bool>()> pointsAtAgent;  // every adapter's first servers are the agent's
  std::function<Error()> repoint;
  std::chrono::milliseconds every{60000};
  std::shared_ptr<std::atomic<bool>> drift;  // the daemon's flag: true while DNS is judged elsewhere
  // A value here asks for a check at once (after a network change); room for one.
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> checkNow;
};

// Checks system DNS as soon as the proxy is ready and the gate is open, then every interval (and
// on request) until `stop`: the first miss of an episode is re-pointed once; a miss after that (or
// a failed re-point) sets the drift flag, which the next good check clears. A change that undoes
// the re-point is reported, not fought. Read failures keep the verdict and are logged once a run.
asio::awaitable<void> driftMonitor(DriftWatch watch, OneShot& stop, OneShot& ready, OneShot& gate);

}  // namespace vorel
