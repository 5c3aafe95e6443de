/*
 * Passes descriptions of network changes to the watcher's callback, and words those descriptions.
 * A posted description travels through the executor to the delivery step, which makes the call
 * while holding the mutex. Stopping takes the same mutex, so it waits for a call running on
 * another thread and shuts out later ones.
 */
#include <fmt/format.h>

#include "platform/network_watch_internal.h"

namespace vorel {

ChangeDelivery::ChangeDelivery(asio::any_io_executor executor, std::function<void(std::string)> onChange)
    : executor_(std::move(executor)), onChange_(std::move(onChange)) {}

void ChangeDelivery::post(std::string description) {
  // This check only saves a needless hand-over: stop() may still come before the posted call runs,
  // so deliver() checks again under the lock.
  if (stopped()) return;
  asio::post(executor_, [self = shared_from_this(), d = std::move(description)] { self->deliver(d); });
}

void ChangeDelivery::deliver(const std::string& description) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Called through a copy: onChange may stop the watch, which releases onChange_ at once.
  std::function<void(std::string)> call = onChange_;
  call(description);
}

void ChangeDelivery::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // From inside onChange the copy being called stays alive until the call returns.
  onChange_ = nullptr;
}

bool ChangeDelivery::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

namespace {

std::string where(const LinkRef& link) {
  return link.name.empty() ? fmt::format("link {}", link.index) : link.name;
}

}  // namespace

std::string linkChangeText(const LinkRef& link, std::string_view what) {
  // where() does not fit here: for a nameless link 3 it gives "link 3", and the text would read
  // "link link 3 up".
  return fmt::format("link {} {}", link.name.empty() ? std::to_string(link.index) : link.name, what);
}

std::string addressChangeText(const IpAddress& address, bool added, const LinkRef& link) {
  return fmt::format("address {} {} {}", formatIp(address), added ? "added on" : "removed from", where(link));
}

std::string routeChangeText(const IpAddress& destination, int prefixLength, const std::optional<IpAddress>& via,
                            std::string_view what, const LinkRef& link) {
  std::string route = prefixLength == 0 ? "default route" : fmt::format("route {}/{}", formatIp(destination), prefixLength);
  if (via) route += " via " + formatIp(*via);
  // A route over several links (multipath) names none.
  if (link.name.empty() && link.index == 0) return fmt::format("{} {}", route, what);
  // "changed" takes "on", as "added" does; only "removed" takes "from".
  return fmt::format("{} {} {} {}", route, what, what == "removed" ? "from" : "on", where(link));
}

}  // namespace vorel
