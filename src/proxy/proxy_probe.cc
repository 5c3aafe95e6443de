// The Proxy's side of the OS-resolver probe: answering the probe's names, asking the operating
// system for them, and turning what came back into the published verdicts. Everything except
// answerProbe runs on the health loop's task.
#include <array>

#include "base/blocking.h"
#include "base/log.h"
#include "dns/build.h"
#include "proxy/proxy.h"

namespace vorel {
namespace {

using namespace asio::experimental::awaitable_operators;

// Must stay the same address as the text kProbeAnswerV4, here as bytes: osAnswerOf compares the
// text form, and would take the agent's own answer for ordinary addresses if the two drifted
// apart. The next constant is tied to kProbeAnswerV6 in the same way.
constexpr std::array<uint8_t, 4> kProbeA = {192, 0, 2, 42};
constexpr std::array<uint8_t, 16> kProbeAAAA = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};

// The part of `name` in front of "." + zone, or nothing when the name is not below the zone.
std::optional<std::string_view> labelsBelow(std::string_view name, const std::string& zone) {
  // The length test comes first, so that the index below cannot wrap. With zone "ab.test." (8
  // characters), "n.ab.test." (10) passes and yields "n", while the zone itself and ".ab.test."
  // (9) do not.
  if (zone.empty() || name.size() <= zone.size() + 1 || !name.ends_with(zone)) return std::nullopt;
  if (name[name.size() - zone.size() - 1] != '.') return std::nullopt;
  // The result is a view into the caller's name and must not outlive it.
  return name.substr(0, name.size() - zone.size() - 1);
}

}  // namespace

// The calls are named before they are awaited: GCC 12 destroys a temporary built inside co_await
// twice.
asio::awaitable<OsLookupResult> systemOsLookup(std::string name, std::chrono::milliseconds deadline) {
  // The closure owns its copy of the name, so the blocking call does not depend on this
  // coroutine's parameters.
  auto lookup = [name, deadline] { return osLookup(name, deadline); };
  co_return co_await runBlocking(std::move(lookup));
}

asio::awaitable<OsConfirmation> systemOsConfirm(std::string name, std::chrono::milliseconds deadline) {
  auto confirm = [name, deadline] { return osConfirmNoSuchName(name, deadline); };
  co_return co_await runBlocking(std::move(confirm));
}

// Until osLookup is set, checkResolver returns at once. A missing osConfirmNoSuchName only means
// that a "no such name" answer stands without being asked again.
void Proxy::useSystemResolver() {
  osLookup = systemOsLookup;
  osConfirmNoSuchName = systemOsConfirm;
}

void Proxy::initResolverProbe() {
  // Without randomness the zones stay empty: every probe is then "no probe zone", never a verdict.
  Result<std::string> probe = newProbeLabel();
  Result<std::string> control = newProbeLabel();
  // The zones are set together or not at all, so a probe zone never comes without its control.
  if (probe && control) {
    probeZone_ = *probe + ".test.";
    controlZone_ = *control + ".example.";
  }
}

// Starts out armed, so misses count without a new hit first. Keeping lastHit as the mark stops
// checkResolver from reporting the next hit before kProbeMarkEvery has passed.
void Proxy::restoreResolverArmed(WallTime lastHit) {
  resolver_.armed = true;
  resolverMarked_ = lastHit;
  resolverArmed_.store(true);
}

bool Proxy::isProbeName(std::string_view name) const {
  return labelsBelow(name, probeZone_) || labelsBelow(name, controlZone_);
}

// Finds which zone the name is under, notes the labels in that zone's box and builds the reply.
// Names outside both zones give nullopt and leave the boxes alone.
std::optional<std::vector<uint8_t>> Proxy::answerProbe(const dns::Message& query, const std::string& name) {
  ProbeBox* box = &probeBox_;
  std::optional<std::string_view> labels = labelsBelow(name, probeZone_);
  if (!labels) {
    box = &controlBox_;
    labels = labelsBelow(name, controlZone_);
  }
  if (!labels) return std::nullopt;
  // More labels in front of the nonce are noted together, which matches no nonce.
  box->note(std::string(*labels));
  dns::ReplyBuilder reply(query);
  reply.setFlag(dns::flag::kAA, true);
  // The TTL of 0 keeps the answer from being cached. Other query types get a reply without
  // records, but their arrival has been noted all the same.
  if (query.question().type == dns::type::kA) reply.addA(0, kProbeA);
  if (query.question().type == dns::type::kAAAA) reply.addAAAA(0, kProbeAAAA);
  return std::move(reply).finish();
}

// Asks the OS for one fresh name under the zone and reports whether it arrived here and what the
// OS answered. With `control` set, the grace wait happens whatever the answer was.
asio::awaitable<Proxy::LookThrough> Proxy::lookThroughOS(std::shared_ptr<OneShot> stop, const std::string& zone,
                                                         ProbeBox& box, bool sentinelOK, bool control) {
  LookThrough out;
  Result<std::string> label = newProbeLabel();
  if (!label) {
    out.description = "no randomness for a nonce";
    co_return out;
  }
  const std::string name = *label + "." + zone;
  box.expectNonce(*label);  // before the lookup, so that an early arrival is caught
  // One deadline covers the lookup and the second question: if the lookup takes 3 s of 5 s, the
  // confirmation gets 2 s, and never less than 0.
  const auto deadline = std::chrono::steady_clock::now() + probeDeadline;
  OsLookupResult lookup = co_await osLookup(name, probeDeadline);
  out.seen = box.saw(*label);
  out.answer = osAnswerOf(lookup);
  out.description = describeLookup(lookup);
  if (!out.seen) {
    // Only these answers can become a miss. The value is fixed before the second question, so the
    // grace wait still happens when that one changes the answer.
    const bool candidate =
        probeCanMiss && sentinelOK && (out.answer == kOsAddresses || out.answer == kOsNoSuchName);
    if (candidate && out.answer == kOsNoSuchName && osConfirmNoSuchName) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      OsConfirmation again = co_await osConfirmNoSuchName(name, std::max(left, std::chrono::milliseconds(0)));
      out.description += "; re-asked: " + again.text;
      out.answer = again.answer;
    }
    if (candidate || control) {
      // A query can reach the agent just after the OS gave up waiting for it.
      asio::steady_timer grace(executor_, probeGrace);
      // Whichever ends first cancels the other; as_tuple turns the timer's error into a value
      // instead of an exception.
      co_await (grace.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->wait());
      if (stop->released()) {
        out.completed = false;
        co_return out;
      }
      out.seen = box.saw(*label);
    }
  }
  if (out.seen) out.description = "reached the agent (" + out.description + ")";
  co_return out;
}

// Turns one or two lookups into an outcome. A probe that arrived is a hit at once; a miss must
// also be borne out by the control name.
asio::awaitable<Proxy::ProbeResult> Proxy::probeOS(std::shared_ptr<OneShot> stop, bool sentinelOK, bool bypassed) {
  ProbeResult out;
  if (probeZone_.empty()) {
    out.description = "no probe zone";
    co_return out;
  }
  if (!ready_.released()) {
    out.description = "the agent's listeners are not up yet";
    co_return out;
  }

  LookThrough probe = co_await lookThroughOS(stop, probeZone_, probeBox_, sentinelOK, false);
  if (!probe.completed) {
    out.abandoned = true;
    co_return out;
  }
  const bool missable = probeCanMiss && sentinelOK;
  auto definite = [](OsAnswer a) { return a == kOsAddresses || a == kOsNoSuchName; };
  if (probe.seen) {
    out.outcome = ProbeOutcome::kHit;
  } else if (missable && definite(probe.answer)) {
    out.outcome = ProbeOutcome::kMiss;
  }
  out.description = "probe name " + probe.description;
  if (out.outcome == ProbeOutcome::kHit) co_return out;

  // While bypassed, the control is asked even after an unclear probe, because its arrival alone
  // can lift the verdict.
  if (out.outcome == ProbeOutcome::kMiss || bypassed) {
    if (controlZone_.empty()) {
      out.outcome = ProbeOutcome::kUnknown;
      out.description += "; no control zone to hold it against";
      co_return out;
    }
    LookThrough control = co_await lookThroughOS(stop, controlZone_, controlBox_, sentinelOK, true);
    if (!control.completed) {
      out.abandoned = true;
      co_return out;
    }
    // The control name arrived although the probe name did not, so only the probe's zone is routed
    // elsewhere.
    if (control.seen) {
      out.outcome = ProbeOutcome::kScopedUnknown;
    } else if (out.outcome == ProbeOutcome::kMiss && missable && definite(control.answer)) {
      out.outcome = ProbeOutcome::kMiss;
    } else {
      // A miss with an unclear control is downgraded, and nextProbeState then clears the misses
      // counted so far.
      out.outcome = ProbeOutcome::kUnknown;
    }
    out.description += "; control name " + control.description;
    co_return out;
  }
  if (!sentinelOK) out.description += "; this tick's sentinel did not reach Vorel";
  co_return out;
}

asio::awaitable<void> Proxy::checkResolver(std::shared_ptr<OneShot> stop, bool sentinelOK, bool kicked) {
  if (!osLookup) co_return;  // a proxy with no way to ask the operating system has no probe
  // Kicks ignore the spacing. A spacing of 8 leaves a skip of 7, so seven unrequested turns pass
  // and the eighth probes.
  if (!kicked && resolverSkip_ > 0) {
    --resolverSkip_;
    co_return;
  }
  ProbeResult result = co_await probeOS(stop, sentinelOK, resolver_.bypassed);
  // A probe cut short by the stop changes neither the state nor the spacing.
  if (result.abandoned) co_return;
  const WallTime now = clock->wall();
  const ProbeState previous = resolver_;
  resolver_ = nextProbeState(previous, result.outcome, now);
  resolverWait_ = nextProbeSpacing(resolverWait_, resolver_, result.outcome);
  resolverSkip_ = resolverWait_ - 1;

  if (result.outcome == ProbeOutcome::kHit && onResolverHit && probeMarkDue(resolverMarked_, now)) {
    onResolverHit(now);
    resolverMarked_ = now;
  }
  const std::string kind = probeOutcomeKind(result.outcome);
  // Logged only when the kind changes, so a steady outcome does not fill the log.
  if (kind != resolverKind_) {
    logf("[proxy] OS-resolver probe outcome: {} (was {}) — {} [armed={} misses={} bypassed={}]", kind,
         resolverKind_.empty() ? "none yet" : resolverKind_, result.description, resolver_.armed, resolver_.misses,
         resolver_.bypassed);
    resolverKind_ = kind;
  }
  if (resolver_.bypassed && !previous.bypassed) {
    resolverBypassed_.store(true);
    logf("[proxy] this computer's own lookups are being answered without the agent ({} probes in a row through the "
         "OS resolver never reached it; a VPN or another program's DNS is the usual cause) — status now shows NOT "
         "PROTECTED, and the sentinel heartbeat stops so the server-side sweeps can see this machine go quiet. "
         "Nothing is emailed from here.",
         kProbeMissesToBypass);
  }
  if (!resolver_.bypassed && previous.bypassed) {
    resolverBypassed_.store(false);
    // Only a hit or a scoped-unknown clears the verdict, so the other branch is the hit.
    if (result.outcome == ProbeOutcome::kScopedUnknown) {
      logLine("[proxy] lookups through the OS resolver reached the agent again (the control name did; only the "
              "probe's .test name goes elsewhere, a rule for those names and not a bypass) — the sentinel resumes");
    } else {
      logLine("[proxy] a probe through the OS resolver reached the agent again — the sentinel resumes");
    }
  }
  if (resolver_.armed && !previous.armed) {
    resolverArmed_.store(true);
    logLine("[proxy] OS-resolver probe reached the agent — watching for lookups that bypass it");
  }
}

}  // namespace vorel
