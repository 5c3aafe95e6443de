// Servers whose certificate was verified for a host name a moment ago. The Windows HTTPS client
// checks the server's certificate before each request it sends (a kept connection carries many);
// building the chain again for each would cost every DoH query a chain build, so a verdict is kept
// for the exact certificate bytes and the name it was verified for, for a short while. The same
// certificate for the same name gets the same verdict from the same store: only time and changes to
// the store could change it, and `life` bounds how late those are seen.
// Not thread-safe: its owner holds it under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vorel::net {

struct PeerVerdictSettings {
  size_t most = 16;  // pairs kept; the oldest goes first
  std::chrono::seconds life{300};
};

class PeerVerdicts {
 public:
  using Clock = std::chrono::steady_clock;
  using Settings = PeerVerdictSettings;

  explicit PeerVerdicts(Settings settings = {}) : settings_(settings) {}

  // Whether this certificate was verified for this host less than `life` before `now`.
  bool verified(std::string_view host, std::string_view certificate, Clock::time_point now) const;
  // Records that it was verified at `now`.
  void remember(std::string_view host, std::string_view certificate, Clock::time_point now);

 private:
  struct Entry {
    std::string host, certificate;
    Clock::time_point at;
  };
  Settings settings_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace vorel::net
