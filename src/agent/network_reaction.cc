#include "agent/network_reaction.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace vorel {

void ChangeDebouncer::add(std::string description, SteadyTime now) {
  if (pending_.empty()) first_ = now;
  last_ = now;
  if (std::find(pending_.begin(), pending_.end(), description) == pending_.end()) {
    pending_.push_back(std::move(description));
  }
}

std::optional<SteadyTime> ChangeDebouncer::due() const {
  if (pending_.empty()) return std::nullopt;
  return std::min(last_ + quiet_, first_ + longest_);
}

std::vector<std::string> ChangeDebouncer::take() { return std::exchange(pending_, {}); }

namespace {

asio::awaitable<void> timerWait(asio::any_io_executor executor, SteadyTime at) {
  asio::steady_timer timer(executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

NetworkReaction::NetworkReaction(asio::any_io_executor executor, NetworkReactions reactions, Settings settings)
    : reactions_(std::move(reactions)),
      settings_(std::move(settings)),
      debouncer_(settings_.quiet, settings_.longest),
      wake_(executor, 1) {
  if (!settings_.waitUntil) {
    settings_.waitUntil = [executor](SteadyTime at) { return timerWait(executor, at); };
  }
}

void NetworkReaction::changed(std::string description) {
  {
    std::lock_guard lock(mu_);
    debouncer_.add(std::move(description), settings_.clock->steady());
  }
  wake_.try_send(boost::system::error_code());
}

asio::awaitable<void> NetworkReaction::run(std::shared_ptr<OneShot> stop) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  while (!stop->released()) {
    std::optional<SteadyTime> due;
    std::vector<std::string> changes;
    {
      std::lock_guard lock(mu_);
      due = debouncer_.due();
      if (due && settings_.clock->steady() >= *due) changes = debouncer_.take();
    }
    if (!due) {
      co_await (wake_.async_receive(kTuple) || stop->wait());
    } else if (changes.empty()) {
      // A change meanwhile moves the time on: wake and look again.
      auto until = settings_.waitUntil(*due);
      co_await (std::move(until) || wake_.async_receive(kTuple) || stop->wait());
    } else {
      react(changes);
    }
  }
}

void NetworkReaction::react(const std::vector<std::string>& changes) const {
  for (const std::function<void()>* step : {&reactions_.dropConnections, &reactions_.recheckDNS, &reactions_.kickHealth}) {
    if (*step) (*step)();
  }
  std::string joined;
  for (const std::string& c : changes) joined += (joined.empty() ? "" : "; ") + c;
  logf("[agent] network changed ({}) — dropped pooled connections; checking system DNS, the service and the "
       "OS-resolver probe now",
       joined);
}

std::optional<std::string> ClockJumpDetector::sample(WallTime wall, SteadyTime steady) {
  std::optional<std::pair<WallTime, SteadyTime>> last = std::exchange(last_, std::make_pair(wall, steady));
  if (!last) return std::nullopt;
  // How much further the wall clock moved than the monotonic one, in whole seconds.
  auto apart = std::chrono::duration_cast<std::chrono::seconds>((wall - last->first) - (steady - last->second));
  if (apart > threshold_) {
    return "woke from sleep (the wall clock moved " + formatDuration(apart) + " more than the monotonic clock)";
  }
  if (apart < -threshold_) return "the wall clock went back " + formatDuration(-apart);
  return std::nullopt;
}

}  // namespace vorel
