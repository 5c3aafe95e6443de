// The agent's reaction to a change of network: after Wi-Fi joins another network or the computer
// wakes, pooled connections to the service lead nowhere and system DNS may have been handed out
// afresh, so the agent drops the connections, checks system DNS and runs its health check at once
// rather than waiting for timeouts and the next tick to tell.
//
// Changes come in bursts (a link goes down taking its addresses and routes with it, then comes back
// with new ones), so they are merged: one reaction runs once the network has been quiet for 500 ms,
// and at the latest 2 s after the burst's first change, so that a flapping link is still reacted to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/clock.h"
#include "base/oneshot.h"

namespace vorel {

// What a reaction does, in this order. Each runs on the reaction's executor and must not block.
struct NetworkReactions {
  std::function<void()> dropConnections;  // the HTTP client's pooled connections
  std::function<void()> recheckDNS;       // system DNS still pointing at the agent
  std::function<void()> kickHealth;       // the service and the OS-resolver probe, checked now
};

// The merging of changes, without time of its own: changes are added with the time they came, and
// due() says when the merged reaction should run.
class ChangeDebouncer {
 public:
  explicit ChangeDebouncer(std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                           std::chrono::milliseconds longest = std::chrono::milliseconds(2000))
      : quiet_(quiet), longest_(longest) {}

  void add(std::string description, SteadyTime now);
  // `quiet` after the last change, but no later than `longest` after the first; nothing when no
  // change waits.
  std::optional<SteadyTime> due() const;
  // The waiting changes' distinct descriptions in the order they first came; none wait afterwards.
  std::vector<std::string> take();

 private:
  std::chrono::milliseconds quiet_, longest_;
  std::vector<std::string> pending_;
  SteadyTime first_{}, last_{};
};

class NetworkReaction {
 public:
  struct Settings {
    std::chrono::milliseconds quiet{500};
    std::chrono::milliseconds longest{2000};
    const Clock* clock = &systemClock();
    // The wait for the reaction's time; empty for a timer on the executor. Tests replace it.
    std::function<asio::awaitable<void>(SteadyTime)> waitUntil;
  };

  NetworkReaction(asio::any_io_executor executor, NetworkReactions reactions, Settings settings);
  explicit NetworkReaction(asio::any_io_executor executor, NetworkReactions reactions)
      : NetworkReaction(std::move(executor), std::move(reactions), Settings()) {}

  // A change seen ("link wlan0 up", "woke from sleep (…)"). Any thread; never blocks.
  void changed(std::string description);

  // Reacts to changes until `stop` is released; changes still waiting then are dropped. Run once,
  // on the executor given above, while this object lives.
  asio::awaitable<void> run(std::shared_ptr<OneShot> stop);

 private:
  void react(const std::vector<std::string>& changes) const;

  NetworkReactions reactions_;
  Settings settings_;
  std::mutex mu_;  // guards debouncer_
  ChangeDebouncer debouncer_;
  // Wakes run() after a change; room for one, so changed() never waits. What changed is in
  // debouncer_, which every wake reads: a wake lost in a race with the timer loses nothing.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// Notices a resume from sleep, or the wall clock being set, between two samples (the health loop
// takes one every tick): on Linux the monotonic clock stands still while the computer sleeps, so
// after a resume the wall clock has moved on by the time slept more than the monotonic one. Not
// thread-safe: one caller.
class ClockJumpDetector {
 public:
  explicit ClockJumpDetector(std::chrono::seconds threshold = std::chrono::seconds(10)) : threshold_(threshold) {}

  // "woke from sleep (the wall clock moved 1m3s more than the monotonic clock)" or "the wall clock
  // went back 2m0s" when, since the last sample, the two clocks drifted apart by more than the
  // threshold; nothing for the first sample or otherwise.
  std::optional<std::string> sample(WallTime wall, SteadyTime steady);

 private:
  std::chrono::seconds threshold_;
  std::optional<std::pair<WallTime, SteadyTime>> last_;
};

}  // namespace vorel
