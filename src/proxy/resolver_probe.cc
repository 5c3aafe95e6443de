/*
 * Decides what a probe through the OS resolver means, without doing lookups or reading a clock. A
 * caller registers a nonce before its lookup and asks afterwards whether query handling noted it.
 * The outcome then goes through nextProbeState, and the new state through nextProbeSpacing, in
 * that order, since the spacing depends on the updated verdict. State and time come in as
 * arguments and the caller stores the results; only ProbeBox keeps state, under a mutex.
 */
#include "proxy/resolver_probe.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto.h"
#include "base/text.h"

namespace vorel {

void ProbeBox::expectNonce(const std::string& label) {
  std::lock_guard lock(mu_);
  expect_ = label;
  seen_ = false;
}

void ProbeBox::note(const std::string& label) {
  std::lock_guard lock(mu_);
  // The empty check keeps an empty label from matching before the first nonce is set.
  if (!expect_.empty() && expect_ == label) seen_ = true;
}

bool ProbeBox::saw(const std::string& label) const {
  std::lock_guard lock(mu_);
  return expect_ == label && seen_;
}

const char* probeOutcomeKind(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::kHit:
      return "hit";
    case ProbeOutcome::kMiss:
      return "miss";
    case ProbeOutcome::kScopedUnknown:
      return "scoped-unknown";
    case ProbeOutcome::kUnknown:
      break;
  }
  return "unknown";
}

// For an armed state, misses at 0 s and 30 s count 1, then 2, and set bypassed. With the second at
// 46 s the gap exceeds 45 s and the count restarts at 1.
ProbeState nextProbeState(const ProbeState& state, ProbeOutcome outcome, WallTime now) {
  ProbeState next = state;
  switch (outcome) {
    case ProbeOutcome::kHit:
      return ProbeState{.armed = true};
    case ProbeOutcome::kScopedUnknown:
      next.bypassed = false;
      [[fallthrough]];
    case ProbeOutcome::kUnknown:
      next.misses = 0;
      next.lastMiss = WallTime{};
      return next;
    case ProbeOutcome::kMiss:
      break;
  }
  // Misses count only once a probe has been seen to reach the agent: before that, the adapters may
  // never have pointed here, and nothing is being bypassed.
  if (!state.armed || state.bypassed) return next;
  const auto gap = now - state.lastMiss;
  // A negative gap (the clock went back) cannot vouch for two misses close together either.
  if (state.misses <= 0 || gap > kProbeMissGap || gap < WallTime::duration::zero()) {
    next.misses = 1;
  } else {
    next.misses = state.misses + 1;
  }
  next.lastMiss = now;
  if (next.misses >= kProbeMissesToBypass) next.bypassed = true;
  return next;
}

// Unclear outcomes double the wait up to the limit: 1, 2, 4, 8, 16, 32, 40.
int nextProbeSpacing(int current, const ProbeState& next, ProbeOutcome outcome) {
  if (next.bypassed || outcome == ProbeOutcome::kHit) return kProbeSpacingSettled;
  // A pending miss is confirmed (or not) at the very next turn.
  if (outcome == ProbeOutcome::kMiss && next.misses > 0) return 1;
  return std::clamp(current * 2, 1, kProbeSpacingMax);
}

bool probeMarkDue(WallTime marked, WallTime now) {
  if (marked == WallTime{}) return true;
  // A mark in the future means the clock went back, so it is written anew.
  return now < marked || now - marked >= kProbeMarkEvery;
}

Result<std::string> newProbeLabel() {
  std::array<unsigned char, 8> bytes{};
  if (Error err = randomBytes(bytes.data(), bytes.size())) return err;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string label;
  label.reserve(16);
  for (unsigned char b : bytes) {
    label.push_back(kDigits[b >> 4]);
    label.push_back(kDigits[b & 0xf]);
  }
  return label;
}

OsAnswer osAnswerOf(const OsLookupResult& lookup) {
  if (!lookup) {
    const auto* e = lookup.error().as<OsLookupError>();
    // "Not found" counts only without the timeout or temporary flag, which would make it no firm
    // answer.
    return e && e->notFound() && !e->timeout() && !e->temporary() ? kOsNoSuchName : kOsNoVerdict;
  }
  if (lookup->empty()) return kOsNoVerdict;
  for (const std::string& a : *lookup) {
    // One match among several addresses is enough, and rules out a miss.
    if (a == kProbeAnswerV4 || a == kProbeAnswerV6) return kOsProbeAnswer;
  }
  return kOsAddresses;
}

std::string describeLookup(const OsLookupResult& lookup) {
  if (!lookup) {
    std::string out = "error " + quote(lookup.error().text());
    if (const auto* e = lookup.error().as<OsLookupError>()) {
      std::vector<std::string> flags;
      if (e->notFound()) flags.emplace_back("not found");
      if (e->timeout()) flags.emplace_back("timeout");
      if (e->temporary()) flags.emplace_back("temporary");
      if (!flags.empty()) out += " (" + fmt::format("{}", fmt::join(flags, ", ")) + ")";
    }
    return out;
  }
  if (lookup->empty()) return "no error and no addresses";
  constexpr size_t kShown = 4;
  std::vector<std::string> shown(lookup->begin(), lookup->begin() + std::min(kShown, lookup->size()));
  if (lookup->size() > kShown) shown.emplace_back("…");
  return "addresses " + fmt::format("{}", fmt::join(shown, ","));
}

}  // namespace vorel
