// The fail-open verdict of the health loop, as a plain state machine: fed the sentinel check
// results one by one, it turns fail-open on after 2 consecutive failures and off after 2
// consecutive successes, and says when it changed (each change is logged once, by the caller).
#pragma once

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

}  // namespace vorel
