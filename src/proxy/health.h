// The fail-open verdict of the health loop, as a plain state machine: fed the sentinel check
// results one by one, it turns fail-open on after 2 consecutive failures and off after 2
// consecutive successes, and says when it changed (each change is logged once, by the caller).
// Two quicker inputs sit beside the steady 15 s checks: an early check, made when a DoH exchange
// stalls, whose failure turns fail-open on at once (the path is dead: nobody should wait for a
// second 15 s check), and the recovery checks made every few seconds while failing open, whose
// first success turns it off. Not thread-safe: the proxy keeps it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorel {

class HealthVerdict {
 public:
  static constexpr int kFailuresToOpen = 2;
  static constexpr int kSuccessesToClose = 2;
  enum class Change { kNone, kFailOpenOn, kFailOpenOff };

  Change record(bool success);
  // An early check: a failure opens at once; a success (alive but slow) changes nothing.
  Change recordEarly(bool success);
  // A recovery check: a success closes at once; a failure changes nothing.
  Change recordRecovery(bool success);
  bool failOpen() const { return failOpen_; }

 private:
  bool failOpen_ = false;
  int failures_ = 0;
  int successes_ = 0;
};

// How long recent DoH exchanges took, and what the proxy derives from it: how long an exchange
// may wait before the path is checked (the stall threshold), and the limits of that check. A
// fixed limit would be wrong both ways: too long on a fast path, where an exchange still waiting
// after 700 ms almost surely waits on a dead connection, and too short on a slow one, where that
// is just how long answers take. So the threshold is 8 times the 90th percentile of the last 32
// round trips, never under 700 ms, and the check's connect, TLS and answer limits are 4 times it,
// each with a floor of its own and never over 1.5 s, which keeps a dead path's worst wait under 2 s.
// Until 4 exchanges have been timed (a new proxy, or just after an outage, when the path may be
// another one) nothing is known of the path: the check then allows 1 s to connect, 1 s for TLS
// and 2 s for the answer, so that a service that is slow from the start is seen alive (a second
// late behind a 300 ms round trip answers a new connection's check in 1.3 s after its handshake).
// Not thread-safe: the proxy locks it.
class PathTimes {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr size_t kSamples = 32;
  static constexpr size_t kMinSamples = 4;
  static constexpr int kStallFactor = 8;
  static constexpr int kCheckFactor = 4;
  struct CheckLimits {
    ms connect, tls, answer;
    bool operator==(const CheckLimits&) const = default;
  };
  // The bounds above; tests make them short.
  struct Tuning {
    ms stallFloor{700};
    ms checkCap{1500};
    CheckLimits checkFloors{ms(400), ms(500), ms(900)};
    CheckLimits unknownPath{ms(1000), ms(1000), ms(2000)};
    // A recovery check decides that filtering resumes, and nobody waits on it: it allows what a
    // slow service on a slow path needs.
    CheckLimits recovery{ms(1500), ms(1500), ms(2500)};
  };

  PathTimes() : PathTimes(Tuning()) {}
  explicit PathTimes(Tuning tuning) : tuning_(tuning) {}
  void record(ms roundTrip);
  void clear();
  // The 90th percentile of the recorded round trips; nothing while fewer than kMinSamples.
  std::optional<ms> p90() const;
  ms stallThreshold() const;
  CheckLimits earlyCheckLimits() const;
  CheckLimits recoveryLimits() const { return tuning_.recovery; }

 private:
  Tuning tuning_;
  std::vector<ms> samples_;  // a ring of the last kSamples
  size_t next_ = 0;
};

// When to give back the heap an outage left behind: once per outage, at the first health turn a
// whole interval after its last failed DoH exchange. By then the queries that waited through it
// have been answered, and their peak (exchanges queued for the service, each answered through the
// bootstrap resolvers in the end) is freed memory that glibc would otherwise keep resident.
class OutageEnd {
 public:
  // `lastFailure`: the Unix second of the latest failed DoH exchange, 0 when none has failed.
  bool due(int64_t lastFailure, int64_t now, int64_t quietSeconds);

 private:
  int64_t handled_ = 0;  // the failure the last due turn followed
};

}  // namespace vorel
