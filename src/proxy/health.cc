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

}  // namespace vorel
