// The OS-resolver probe's decisions, apart from the proxy that drives them.
//
// Adapters can point at the agent while the computer's own lookups are still answered elsewhere (a
// VPN's name-resolution rules, another program that took DNS over). From time to time the health
// loop asks the operating system's resolver for a fresh random name in a zone only this proxy
// answers, and the proxy notes each such name it receives. A lookup that comes back while the
// proxy never saw the name was answered by something else. Two such misses in a row, with the
// service reachable and a control name under a second zone gone elsewhere too, make the verdict
// "bypassed". The names lie under the special-use "test." and "example." (RFC 6761), so they can
// never collide with a real name.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/os_lookup.h"

namespace vorel {

// One expected nonce label: set before a lookup starts, so an early arrival is caught; noted by
// query handling, which runs concurrently with the lookup.
class ProbeBox {
 public:
  void expectNonce(const std::string& label);
  void note(const std::string& label);
  bool saw(const std::string& label) const;

 private:
  mutable std::mutex mu_;
  std::string expect_;
  bool seen_ = false;
};

enum class ProbeOutcome { kUnknown = 0, kHit = 1, kMiss = 2, kScopedUnknown = 3 };
// What the log shows: "unknown", "hit", "miss", "scoped-unknown".
const char* probeOutcomeKind(ProbeOutcome outcome);

struct ProbeState {
  bool armed = false;     // a probe has reached the agent (this run, or restored from the marker)
  bool bypassed = false;  // lookups through the OS resolver are judged to bypass the agent
  int misses = 0;         // consecutive counted misses
  WallTime lastMiss{};    // when the last counted miss happened; zero when misses is 0
  bool operator==(const ProbeState&) const = default;
};

inline constexpr int kProbeMissesToBypass = 2;
inline constexpr std::chrono::seconds kProbeMissGap{45};
inline constexpr int kProbeSpacingSettled = 8;  // turns, after a hit and while bypassed
inline constexpr int kProbeSpacingMax = 40;
inline constexpr std::chrono::hours kProbeMarkEvery{6};
inline constexpr const char* kProbeAnswerV4 = "192.0.2.42";
inline constexpr const char* kProbeAnswerV6 = "2001:db8::42";

ProbeState nextProbeState(const ProbeState& state, ProbeOutcome outcome, WallTime now);
// Turns until the next unrequested probe, from the current spacing, the new state and the outcome.
int nextProbeSpacing(int current, const ProbeState& next, ProbeOutcome outcome);
// Whether a hit at `now` is due to be written to the marker, last written at `marked`.
bool probeMarkDue(WallTime marked, WallTime now);

// 16 lower-case hexadecimal digits from 8 bytes of the cryptographic random source.
Result<std::string> newProbeLabel();

using OsLookupResult = Result<std::vector<std::string>>;
OsAnswer osAnswerOf(const OsLookupResult& lookup);
// For the log: the error with its flags, or up to four of the addresses.
std::string describeLookup(const OsLookupResult& lookup);

}  // namespace vorel
