#include "proxy/health.h"

namespace vorel {

HealthVerdict::Change HealthVerdict::record(bool success) {
  if (success) {
    ++successes_;
    failures_ = 0;
    if (failOpen_ && successes_ >= kSuccessesToClose) {
      failOpen_ = false;
      return Change::kFailOpenOff;
    }
    return Change::kNone;
  }
  ++failures_;
  successes_ = 0;
  if (!failOpen_ && failures_ >= kFailuresToOpen) {
    failOpen_ = true;
    return Change::kFailOpenOn;
  }
  return Change::kNone;
}

bool OutageEnd::due(int64_t lastFailure, int64_t now, int64_t quietSeconds) {
  if (lastFailure == 0 || lastFailure == handled_ || now - lastFailure < quietSeconds) return false;
  handled_ = lastFailure;
  return true;
}

}  // namespace vorel
