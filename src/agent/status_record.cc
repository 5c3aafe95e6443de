// The status record the local API serves: built on every poll of the tray and the page, so it
// reads only atomics and short-locked state and never waits on the disk or the network (the
// blocked count comes from its cache, whose refresh this only starts).
#include "agent/daemon.h"

namespace vorel {

Status Daemon::status() { return statusRecord(true); }

Status Daemon::statusRecord(bool refreshCount) {
  Status s;
  s.UptimeSecs = std::chrono::duration_cast<std::chrono::seconds>(systemClock().steady() - startSteady_).count();
  std::shared_ptr<Proxy> p;
  std::shared_ptr<ServerClient> sc;
  std::string server;
  uint64_t generation;
  {
    // The client and the count's generation together: a re-pairing replaces both under mu_.
    std::lock_guard lock(mu_);
    p = proxy_;
    sc = sc_;
    if (cfg_) server = cfg_->Server;
    std::lock_guard count(bcMu_);
    generation = bcGeneration_;
  }
  if (betweenStatusReadsForTesting) betweenStatusReadsForTesting();
  // What the last update check found is shown paired or not.
  if (std::shared_ptr<const UpdateOffer> offer = currentOffer()) {
    s.UpdateAvailable = offer->Version;
    s.UpdateURL = offer->URL;
    s.UpdateSHA256 = offer->SHA256;
  }
  // Unpaired, or between two proxies of a re-pairing: nothing else to show but the uptime.
  if (!p) return s;

  s.Paired = true;
  const TimedView timed = timedView(clock->unixSeconds());
  const bool untimed = p->Paused();
  s.Paused = untimed || timed.until > 0;
  s.PauseUnreported = untimed && pauseUnreported_.load();
  s.TimedPause = timed.offered;
  s.PauseUntil = timed.until;
  s.FailOpen = p->FailOpen();
  s.ResolverProbeArmed = p->ResolverArmed();
  s.ResolverBypassed = p->ResolverBypassed();
  s.DNSDrifted = drift_->load() || s.ResolverBypassed;
  s.Server = server;
  s.Queries = p->queriesTotal();
  s.Bypassed = p->queriesBypassed();
  s.FailedOpen = p->queriesFailedOpen();
  s.CacheHits = p->cacheHits();
  const BlockedCount blocked = blockedTotal(refreshCount ? sc : nullptr, generation);
  if (blocked.error.is(deviceGoneError())) {
    s.Disowned = true;
  } else {
    s.Blocked7d = blocked.value;
    s.Blocked7dKnown = blocked.known;
  }
  s.BrowsersUnmanaged = browsersUnmanaged_.load();
  s.Protected = !s.Paused && !s.FailOpen && !s.DNSDrifted && !p->RecentDoHFailure() && !s.Disowned;
  return s;
}

}  // namespace vorel
