// What the network watch's implementations share: the hand-over of descriptions to the watcher's
// callback, and the texts of the changes, the same on every system. Nothing outside src/platform
// includes this.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "platform/ip_text.h"

namespace vorel {

// Calls the watcher's onChange on its executor until stop(). Events come from the executor itself
// (Linux) or from system threads (Windows, through post()).
class ChangeDelivery : public std::enable_shared_from_this<ChangeDelivery> {
 public:
  ChangeDelivery(asio::any_io_executor executor, std::function<void(std::string)> onChange);

  // Any thread: has deliver(description) run on the executor. The delivery keeps itself alive
  // until then.
  void post(std::string description);
  // On the executor: calls onChange now, unless stopped.
  void deliver(const std::string& description);
  // Any thread, also from inside onChange: no call of onChange starts after this returns, and one
  // running on another thread has finished. onChange itself is released here, or when the call it
  // is in returns.
  void stop();
  bool stopped() const;

 private:
  asio::any_io_executor executor_;
  // Held while onChange runs, so that stop() on another thread waits for it; recursive, so that
  // onChange may stop the watch it is called by.
  mutable std::recursive_mutex mu_;
  bool stopped_ = false;
  std::function<void(std::string)> onChange_;
};

// A link as the texts name it: by name, or by number when the name is not known.
struct LinkRef {
  std::string name;
  int index = 0;
};

// "link eth0 up", "link 3 removed".
std::string linkChangeText(const LinkRef& link, std::string_view what);
// "address 10.0.0.5 added on wlan0", "address 2001:db8::5 removed from link 3".
std::string addressChangeText(const IpAddress& address, bool added, const LinkRef& link);
// "default route via 10.0.0.1 added on wlan0", "route 10.1.0.0/16 removed from link 3" for `what`
// "added", "removed" or "changed"; no `via` for a route without a gateway, no link for a link
// index of 0 without a name.
std::string routeChangeText(const IpAddress& destination, int prefixLength, const std::optional<IpAddress>& via,
                            std::string_view what, const LinkRef& link);

}  // namespace vorel
