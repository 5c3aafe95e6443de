// The fail-open verdict of the health loop, as a plain state machine: fed the sentinel check
// results one by one, it turns fail-open on after 2 consecutive failures and off after 2
// consecutive successes, and says when it changed (each change is logged once, by the caller).
#pragma once

#include <cstdint>

namespace vorel {

class HealthVerdict {
 public:
  static constexpr int kFailuresToOpen = 2;
  static constexpr int kSuccessesToClose = 2;
  enum class Change { kNone, kFailOpenOn, kFailOpenOff };

  Change record(bool success);
  bool failOpen() const { return failOpen_; }

 private:
  bool failOpen_ = false;
  int failures_ = 0;
  int successes_ = 0;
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
