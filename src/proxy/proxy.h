// The Proxy: the agent's DNS server on 127.0.0.1:53 and [::1]:53 (UDP and TCP). Query by query it
// decides where the answer comes from: the filtering service over DoH (the normal path), the
// bootstrap resolvers over plain DNS (local and reverse names, while paused, while failing open,
// and for any query whose DoH exchange failed), or a SERVFAIL when even those fail — never silence.
//
// One Proxy serves one Config; a re-pairing builds a new one, so counters and flags start afresh.
// handle() runs concurrently for any number of queries: the flags and counters are atomics, and
// no lock is held while a query waits on the network. Built by NewProxy, started once by Run,
// stopped by releasing the stop signal given to Run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/clock.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "config/config.h"
#include "dns/cache.h"
#include "dns/message.h"
#include "net/dns_server.h"
#include "net/http_client.h"
#include "proxy/health.h"
#include "proxy/listener_set.h"
#include "proxy/resolver_probe.h"

namespace vorel {

// The suffixes whose names never reach the filtering service: the nine built-in ones, then up to 8
// of the network's search domains (lower case, each ending in "."), minus the too-broad ones.
// Skipped domains are logged.
std::vector<std::string> bypassSuffixesFrom(const std::optional<std::vector<std::string>>& searchDomains);

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // `client` carries the DoH exchanges; without one, the proxy makes its own over the bootstrap
  // transport.
  static std::shared_ptr<Proxy> NewProxy(const Config& cfg, asio::any_io_executor executor,
                                         std::shared_ptr<net::HttpClient> client = nullptr);

  // Starts the four listeners and the health loop; returns when `stop` is released (no error) or
  // when a listener fails ("dns listener: <error>"), and only once every listener socket is closed,
  // so the caller may bind the same addresses at once. Nothing started here refers to `stop` after
  // Run returns: a sentinel check still in flight finishes on the proxy's own state. Called once.
  asio::awaitable<Error> Run(OneShot& stop);

  // Released once every listener is serving; never released when one of them failed to start.
  OneShot& Ready() { return ready_; }
  bool Paused() const { return paused_.load(); }
  void setPaused(bool on) { paused_.store(on); }
  // Sets the flag to `on`; true only for the call that changed it.
  bool changePaused(bool on) {
    bool was = !on;
    return paused_.compare_exchange_strong(was, on);
  }
  bool FailOpen() const { return failOpen_.load(); }
  // A DoH forward failed less than 60 seconds ago.
  bool RecentDoHFailure() const;
  // The daemon's drift flag (true while system DNS does not point here); set right after NewProxy.
  // Shared, because the health loop may still read it after the daemon that owns it is gone.
  void setDriftRef(std::shared_ptr<const std::atomic<bool>> drift) { driftRef_ = std::move(drift); }

  // The OS-resolver probe (proxy_probe.cc). Its armed state is restored from the marker before
  // Run; the daemon's callback writes that marker when a probe reaches the agent (at most every
  // 6 hours). The two verdicts are published for other tasks.
  void restoreResolverArmed(WallTime lastHit);
  bool ResolverArmed() const { return resolverArmed_.load(); }
  bool ResolverBypassed() const { return resolverBypassed_.load(); }
  std::function<void(WallTime)> onResolverHit;
  // "<nonce>.test." and "<nonce>.example."; empty when the random source failed at construction.
  const std::string& probeZone() const { return probeZone_; }
  const std::string& controlZone() const { return controlZone_; }
  // One probe step of a health-loop turn: skipped while the spacing says so, unless kicked.
  asio::awaitable<void> checkResolver(std::shared_ptr<OneShot> stop, bool sentinelOK, bool kicked);
  ProbeState resolverStateForTesting() const { return resolver_; }
  int resolverWaitForTesting() const { return resolverWait_; }
  WallTime resolverMarkedForTesting() const { return resolverMarked_; }

  // The operating system's own lookups (the path every program takes), run off the event loop.
  // Empty until useSystemResolver() (the agent) or a test sets them: a proxy never asks the real
  // system resolver unless told to. osConfirmNoSuchName may stay empty.
  void useSystemResolver();
  std::function<asio::awaitable<OsLookupResult>(std::string name, std::chrono::milliseconds deadline)> osLookup;
  std::function<asio::awaitable<OsConfirmation>(std::string name, std::chrono::milliseconds deadline)>
      osConfirmNoSuchName;
  // Whether a probe that does not reach the agent may count as a miss.
  bool probeCanMiss = true;
  std::chrono::milliseconds probeGrace{1000};     // a late arrival is awaited this long
  std::chrono::milliseconds probeDeadline{4000};  // one OS lookup with its re-ask

  int64_t queriesTotal() const { return qTotal_.load(); }
  int64_t queriesBypassed() const { return qBypassed_.load(); }
  int64_t queriesFailedOpen() const { return qFailedOpen_.load(); }
  int64_t cacheHits() const { return qCacheHits_.load(); }
  // Empties the answer cache (when the service confirms a timed pause, every name is asked again).
  void clearCache() { cache_.clear(); }

  // Asks for an early health check without waiting; a kick already pending absorbs it.
  void KickProbe();
  // Released once the next kicked check has finished, or at once when the loop has ended.
  std::shared_ptr<OneShot> KickProbeDone();
  // One sentinel lookup over DoH: true when the answer holds an A record 192.0.2.42.
  asio::awaitable<bool> probeSentinel();
  // The sentinel over a new connection of its own, within `limits` (dead_path.cc): whether the path
  // to the service works now, how long it took, and what failed.
  struct PathCheck {
    bool ok = false;
    std::chrono::milliseconds took{0};
    std::string failure;
  };
  asio::awaitable<PathCheck> checkPath(PathTimes::CheckLimits limits);
  // How long a DoH exchange may wait now before the path is checked.
  std::chrono::milliseconds stallThreshold() const;

  // The health loop owns this flag; tests set it directly.
  void setFailOpenForTesting(bool on) { failOpen_.store(on); }
  void setResolverBypassedForTesting(bool on) { resolverBypassed_.store(on); }

  // The steps of query handling, public for tests.
  bool isBypassed(std::string_view lowerName) const;
  asio::awaitable<std::vector<uint8_t>> handle(const dns::Message& query);
  // A cache hit answered at once on the listener's strand, appended to `out` (true), or false
  // (`out` as it was) when handle() must run.
  bool answerNow(const dns::Message& query, std::vector<uint8_t>& out);
  asio::awaitable<Result<std::vector<uint8_t>>> forwardDoH(const dns::Message& query);
  // forwardDoH on a task of its own, awaited until it answers or the path to the service is found
  // dead (dead_path.cc): an exchange still waiting past the stall threshold starts an early check.
  asio::awaitable<Result<std::vector<uint8_t>>> forwardWatched(const dns::Message& query);
  asio::awaitable<std::vector<uint8_t>> forwardBootstrap(const dns::Message& query);

  // Settings with production values, changed by tests before Run.
  std::string dohURL;
  std::vector<std::string> listenAddrs{"127.0.0.1:53", "[::1]:53"};
  uint16_t bootstrapPort = 53;
  std::chrono::milliseconds bootstrapUdpLimit{3000};
  std::chrono::milliseconds bootstrapTcpLimit{5000};
  std::chrono::seconds healthEvery{15};
  // While failing open, the path is checked this often; after `recoveryBackoffAfter` of failed
  // checks, every `recoveryEveryLater`.
  std::chrono::milliseconds recoveryEvery{2000};
  std::chrono::seconds recoveryBackoffAfter{60};
  std::chrono::milliseconds recoveryEveryLater{5000};
  // The stall threshold's and the checks' bounds (health.h).
  void setPathTuning(PathTimes::Tuning tuning) {
    std::lock_guard lock(pathMu_);
    pathTimes_ = PathTimes(tuning);
    stallThresholdMs_.store(pathTimes_.stallThreshold().count());
  }
  // Called at each tick of the health loop (not on kicks): the daemon watches the clocks with it.
  std::function<void()> onTick;
  // The health loop's wait for its next tick; tests replace it to make ticks at will.
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> waitUntil;
  const Clock* clock = &systemClock();
  std::shared_ptr<net::HttpClient> client;
  // The listeners this proxy answers on, kept across re-pairings by their owner (the daemon), who
  // routes them; none (tests, a proxy on its own) binds a set of `listenAddrs` for this Run alone.
  std::shared_ptr<ListenerSet> listeners;

 private:
  Proxy(const Config& cfg, asio::any_io_executor executor, std::shared_ptr<net::HttpClient> client);
  asio::awaitable<std::vector<uint8_t>> handleUnguarded(const dns::Message& query);
  static asio::awaitable<std::vector<uint8_t>> handleWeakly(std::weak_ptr<Proxy> weak, const dns::Message& query);
  // The probe's own names, answered here and never counted or cached.
  std::optional<std::vector<uint8_t>> answerProbe(const dns::Message& query, const std::string& lowerName);
  bool isProbeName(std::string_view lowerName) const;
  void initResolverProbe();
  struct LookThrough {
    bool seen = false;
    OsAnswer answer = kOsNoVerdict;
    std::string description;
    bool completed = true;
  };
  asio::awaitable<LookThrough> lookThroughOS(std::shared_ptr<OneShot> stop, const std::string& zone, ProbeBox& box,
                                             bool sentinelOK, bool control);
  struct ProbeResult {
    ProbeOutcome outcome = ProbeOutcome::kUnknown;
    std::string description;
    bool abandoned = false;
  };
  asio::awaitable<ProbeResult> probeOS(std::shared_ptr<OneShot> stop, bool sentinelOK, bool bypassed);
  asio::awaitable<void> healthLoop(std::shared_ptr<OneShot> stop);
  // dead_path.cc
  asio::awaitable<Result<std::vector<uint8_t>>> exchangeDoH(std::string body, uint16_t id,
                                                            const PathTimes::CheckLimits* check);
  struct Exchange;
  static asio::awaitable<void> runExchange(std::shared_ptr<Proxy> self, std::shared_ptr<Exchange> exchange,
                                           std::string body, uint16_t id);
  std::shared_ptr<OneShot> noteStall(std::chrono::steady_clock::time_point started, std::chrono::milliseconds waited);
  void recordRoundTrip(std::chrono::milliseconds took);
  void resetPathTimesLocked();
  void watchStallsLocked();
  void sweepStalls();
  // Ends an exchange's wait without its answer (it goes on, unheard); all of those stalled, once the
  // path is found dead.
  static void giveUp(Exchange& e);
  void giveUpStalled();
  asio::awaitable<void> earlyCheck(std::chrono::milliseconds waited);
  asio::awaitable<void> recoveryLoop(std::shared_ptr<OneShot> stop, uint64_t run);
  // Applies a change of the verdict (under pathMu_): sets the flag, wakes the exchanges waiting on
  // a dead path, starts the recovery checks. The caller logs it.
  void applyChangeLocked(HealthVerdict::Change change);
  void startRecovery();
  std::vector<std::shared_ptr<OneShot>> takeKickWaiters();
  void endKickWaiters();

  const Config cfg_;
  asio::any_io_executor executor_;
  // The verdict and what feeds it, shared by the health loop, the early and recovery checks and
  // the queries' stall watches; `failOpen_` is written only under it.
  mutable std::mutex pathMu_;
  HealthVerdict verdict_;
  PathTimes pathTimes_;
  // pathTimes_'s stall threshold, kept at each change for the queries to read without the lock.
  std::atomic<int64_t> stallThresholdMs_{PathTimes().stallThreshold().count()};
  // The DoH exchanges in flight, in the order they started, and the one timer that watches them for
  // stalls (set only while some are out).
  std::mutex flightMu_;
  std::list<std::shared_ptr<Exchange>> flights_;
  asio::steady_timer stallTimer_;
  std::optional<std::chrono::steady_clock::time_point> stallTimerAt_;
  // Released when the path is found dead, so that exchanges waiting on it give up at once; a new
  // one once filtering resumes.
  std::shared_ptr<OneShot> deadPath_ = std::make_shared<OneShot>();
  bool checking_ = false;                                 // an early check is in flight
  std::chrono::steady_clock::time_point checkedAlive_{};  // when the last successful one began
  bool recovering_ = false;                               // the recovery checks run
  uint64_t recoveryRun_ = 0;                              // which run of them is the current one
  std::shared_ptr<OneShot> healthStop_;                   // set by Run: what ends the checks
  const std::vector<std::string> bypass_;
  std::atomic<bool> failOpen_{false};
  std::shared_ptr<const std::atomic<bool>> driftRef_;
  std::atomic<int64_t> lastDoHFailUnix_{0};
  OutageEnd outageEnd_;  // the health loop's
  std::atomic<bool> paused_{false};
  // OS-resolver probe. The state below the boxes belongs to the health loop (and to the daemon
  // before Run); other tasks read only the two published atomics.
  std::string probeZone_, controlZone_;
  ProbeBox probeBox_, controlBox_;
  ProbeState resolver_;
  int resolverWait_ = 0;
  int resolverSkip_ = 0;
  WallTime resolverMarked_{};
  std::string resolverKind_;
  std::atomic<bool> resolverArmed_{false};
  std::atomic<int64_t> qTotal_{0}, qBypassed_{0}, qFailedOpen_{0}, qCacheHits_{0};
  dns::DnsCache cache_;
  // Health-loop state: the pending kick (room for one), the waiters of the next kicked check. The
  // channel only wakes the loop; `kickPending_` is what says a kick came, checked after every
  // wake, because a kick whose receive completes just as a tick wins the race is otherwise lost.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> probeNow_;
  std::atomic<bool> kickPending_{false};
  std::mutex kickMu_;
  std::vector<std::shared_ptr<OneShot>> kickWaiters_;
  bool healthEnded_ = false;
  std::atomic<bool> resolverBypassed_{false};
  OneShot ready_;
};

}  // namespace vorel
