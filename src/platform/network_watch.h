// Notice of the computer's network changing: links going up or down, addresses and routes coming
// and going. The agent reacts to these at once (pooled connections to the service are dead after
// Wi-Fi changes network or the computer wakes), instead of waiting for timeouts to tell.
//
// Linux listens on an rtnetlink socket read through the executor (no thread of its own); Windows
// registers for the IP Helper's interface, address and route notifications, which arrive on system
// threads and are handed to the executor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/result.h"

namespace vorel {

// Watching goes on while this lives. Destroying it stops the watch: onChange is not called after
// the destructor returns, and a call under way on another thread has finished by then. It may be
// destroyed from inside onChange.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// Calls onChange(description) on `executor` for each change of links, addresses or routes, like
// "link eth0 up", "address 10.0.0.5 added on wlan0" or "default route via 10.0.0.1 added on wlan0".
// Repeats that change nothing (a link's other settings, an address's lifetime renewed) are left
// out where the system tells them apart cheaply. onChange must not block: it runs on the executor.
Result<std::unique_ptr<NetworkWatch>> watchNetwork(asio::any_io_executor executor,
                                                   std::function<void(std::string)> onChange);

}  // namespace vorel
