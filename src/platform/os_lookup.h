// The operating system's own name lookups, used to test whether lookups on this computer really
// reach the agent: the ordinary IPv4 lookup every program uses, and a direct question to the
// system's DNS client for a second opinion on "no such name".
//
// Both are blocking calls bounded by a deadline: the system call runs on a thread of its own and
// an answer that comes after the deadline is dropped (the thread finishes and exits by itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vorel {

// A failed lookup with the three things callers tell apart.
class OsLookupError : public ErrorNode {
 public:
  OsLookupError(std::string text, bool notFound, bool timeout, bool temporary)
      : ErrorNode(std::move(text)), notFound_(notFound), timeout_(timeout), temporary_(temporary) {}
  bool notFound() const { return notFound_; }
  bool timeout() const { return timeout_; }
  bool temporary() const { return temporary_; }

 private:
  bool notFound_, timeout_, temporary_;
};

// The name's IPv4 addresses as dotted quads, through the system's standard resolution.
Result<std::vector<std::string>> osLookup(const std::string& name, std::chrono::milliseconds deadline);

// Runs one OS lookup under the deadline; a lookup that outlives it is a timeout error.
Result<std::vector<std::string>> lookupWithDeadline(const std::string& name, std::chrono::milliseconds deadline,
                                                    std::function<Result<std::vector<std::string>>()> lookup);

// What one lookup told: no verdict, addresses, no such name, or the agent's own probe answer.
using OsAnswer = int;
inline constexpr OsAnswer kOsNoVerdict = 0;
inline constexpr OsAnswer kOsAddresses = 1;
inline constexpr OsAnswer kOsNoSuchName = 2;
inline constexpr OsAnswer kOsProbeAnswer = 3;

struct OsConfirmation {
  OsAnswer answer = kOsNoVerdict;
  std::string text;
};

// Asks the system's DNS client for the name's A record: kOsNoSuchName only for a clean NXDOMAIN.
OsConfirmation osConfirmNoSuchName(const std::string& name, std::chrono::milliseconds deadline);

// Runs fn on a thread of its own and waits for its result up to `deadline`; nullopt when the
// deadline came first. The thread is left to finish; its late result is dropped.
template <typename T, typename Fn>
std::optional<T> callWithDeadline(Fn fn, std::chrono::milliseconds deadline) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, fn = std::move(fn)]() mutable {
    T value = fn();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(value);
    slot->cv.notify_one();
  }).detach();
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, deadline, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

}  // namespace vorel
