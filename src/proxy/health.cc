#include "proxy/health.h"

#include <algorithm>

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

HealthVerdict::Change HealthVerdict::recordEarly(bool success) {
  if (success || failOpen_) return Change::kNone;
  failOpen_ = true;
  failures_ = kFailuresToOpen;
  successes_ = 0;
  return Change::kFailOpenOn;
}

HealthVerdict::Change HealthVerdict::recordRecovery(bool success) {
  if (!success || !failOpen_) return Change::kNone;
  failOpen_ = false;
  failures_ = 0;
  successes_ = 0;
  return Change::kFailOpenOff;
}

void PathTimes::record(ms roundTrip) {
  if (samples_.size() < kSamples) {
    samples_.push_back(roundTrip);
    return;
  }
  samples_[next_] = roundTrip;
  next_ = (next_ + 1) % kSamples;
}

void PathTimes::clear() {
  samples_.clear();
  next_ = 0;
}

std::optional<PathTimes::ms> PathTimes::p90() const {
  if (samples_.size() < kMinSamples) return std::nullopt;
  std::vector<ms> sorted = samples_;
  // The smallest sample that at least 90 % of them do not exceed.
  const size_t rank = (sorted.size() * 9 + 9) / 10 - 1;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.end());
  return sorted[rank];
}

PathTimes::ms PathTimes::stallThreshold() const {
  std::optional<ms> p = p90();
  return p ? std::max(tuning_.stallFloor, *p * kStallFactor) : tuning_.stallFloor;
}

PathTimes::CheckLimits PathTimes::earlyCheckLimits() const {
  std::optional<ms> p = p90();
  if (!p) return tuning_.unknownPath;
  auto derive = [&](ms floor) { return std::clamp(*p * kCheckFactor, floor, std::max(floor, tuning_.checkCap)); };
  const CheckLimits& f = tuning_.checkFloors;
  return {derive(f.connect), derive(f.tls), derive(f.answer)};
}

bool OutageEnd::due(int64_t lastFailure, int64_t now, int64_t quietSeconds) {
  if (lastFailure == 0 || lastFailure == handled_ || now - lastFailure < quietSeconds) return false;
  handled_ = lastFailure;
  return true;
}

}  // namespace vorel
