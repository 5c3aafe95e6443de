// The Daemon: the agent's central object, one per process. It waits unpaired or attaches a
// configuration (starting the DNS proxy and the per-configuration tasks), replaces the proxy after
// a re-pairing, and when it stops decides — and logs — whether the partner is told and whether
// system DNS is handed back to the network. Its capabilities live in files of their own: pairing
// (pairing.cc), pausing with partner reports and the blocked count (pause.cc), the status record
// (status_record.cc), update checks (update.cc); this file's .cc is the lifecycle.
//
// Every task is a coroutine on the daemon's executor, which more than one thread may turn. Locks,
// each held only for short reads and writes and never across a wait or a service request:
// `mu_` guards the attached configuration, the proxy, the service client, the run handle, the
// pairing flag and driftDone; `tp_.mu` the timed-pause state; `bcMu_` the blocked-count cache
// (taken inside mu_ only, never the reverse); `offerMu_` the update offer. tp_.mu and offerMu_ are
// never held together with another.
// Stopping is the `stop` one-shot, released once. The operations it calls on the platform and on
// collaborators are fields, replaceable in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/dns_change_gate.h"
#include "agent/network_reaction.h"
#include "agent/update.h"
#include "base/asio.h"
#include "status/local_agent.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/clock.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "config/config.h"
#include "platform/dns_control.h"
#include "platform/network_watch.h"
#include "proxy/proxy.h"
#include "service/server_client.h"

namespace vorel {

// Why the process is being stopped: 0 a plain stop (the service's Stop control, or an interrupt in
// the foreground), 2 the operating system shutting down. Set before the stop signal is released.
inline constexpr int kStopCausePlain = 0;
inline constexpr int kStopCauseShutdown = 2;
std::atomic<int>& stopCause();

// The run handle of one started proxy.
struct RunningProxy {
  std::shared_ptr<Proxy> p;
  OneShot stop;    // handed to the proxy's Run
  OneShot exited;  // released when Run has returned
  void halt() { stop.release(); }
};

class Daemon : public LocalAgent, public std::enable_shared_from_this<Daemon> {
 public:
  static std::shared_ptr<Daemon> newDaemon(asio::any_io_executor executor);

  // --- What the local status service calls (status_record.cc, pairing.cc, pause.cc). ---
  Status status() override;
  // The same record without starting a refresh of the blocked count (which asks the service): for
  // readers that poll on their own clock, such as the service manager's status line.
  Status quietStatus() { return statusRecord(false); }
  asio::awaitable<Result<PairResult>> Pair(std::string code, std::string server, std::string adminToken) override;
  asio::awaitable<PauseOutcome> Pause(int minutes) override;
  asio::awaitable<PauseOutcome> Resume() override;

  // --- Pausing (pause.cc). ---
  asio::awaitable<PauseOutcome> PauseFor(int minutes);
  // The untimed pause: whether the partner has been told, or the not-paired error.
  asio::awaitable<Result<bool>> SetPaused(bool paused);
  bool TimedPauseOffered();
  struct TimedView {
    bool offered = false;
    int64_t until = 0;  // the end of a running timed pause, else 0
  };
  TimedView timedView(int64_t nowUnix);
  asio::awaitable<Error> refreshServerStatus();
  void setServerPause(int64_t end);
  void clearServerPause();
  // Asks the status loop for a refresh now; never blocks, and a kick already pending absorbs it.
  void kickStatus();
  struct BlockedCount {
    int64_t value = 0;
    bool known = false;
    Error error;  // none, or the device-gone error
  };
  // The cached count, at once; starts a background refresh when the cache is due.
  // The cached count, and a refresh started through `sc` when it is due. `generation` is the cache's
  // generation read together with `sc` (under mu_): a client that a re-pairing has since replaced
  // starts nothing, since its answer is about an identity that is gone.
  BlockedCount blockedTotal(std::shared_ptr<ServerClient> sc, uint64_t generation);
  // Runs in status() between reading the client and reading the count: tests put a re-pairing there.
  std::function<void()> betweenStatusReadsForTesting;
  void resetBlockedCountForTesting() { resetBlockedCount(); }

  // --- Update checks (update.cc). ---
  // The version the last check that got the manifest found newer than this one, or "".
  std::string UpdateAvailable();
  // That check's whole offer; empty (or null) when it found nothing newer or before any check.
  std::shared_ptr<const UpdateOffer> currentOffer();
  // Checks for updates until `stop` is released, at once for a developer's build: the first check a
  // few minutes after start, then daily, sooner again after a failure.
  asio::awaitable<void> runUpdateChecks(OneShot& stop);
  // One check: true when it got the manifest (or, unpaired, had nothing to do), false when it failed.
  asio::awaitable<bool> checkForUpdate();
  asio::awaitable<Result<UpdateManifest>> fetchUpdateManifest(std::vector<std::string> bootstrapResolvers);

  // Runs until the caller's stop is released or the proxy fails; returns the proxy's result, or
  // the unpaired error when there is neither a configuration nor a status listener. Without a
  // `listener`, `bindStatus` has the daemon bind statusAddress itself, retrying while it is taken.
  asio::awaitable<Error> run(std::optional<Config> cfg, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                             OneShot& callerStop, bool bindStatus = false);

  // Starts the proxy and the per-configuration tasks. The drift monitor's first check waits for
  // `gate` (none: open) as well as for the proxy to be ready.
  void attach(const Config& cfg, std::shared_ptr<OneShot> gate);
  // Reconnect: points system DNS at the agent again and reads the verdict back; while lookups are
  // judged to bypass the agent, waits (up to repairWait, or until `cancelled`) for a fresh probe.
  asio::awaitable<Error> Repair(std::shared_ptr<OneShot> cancelled) override;
  // Asks the drift monitor for a check now; never blocks.
  void checkDriftNow();
  // Replaces the running proxy after a re-pairing.
  asio::awaitable<void> swapProxy(const Config& cfg);
  void closeStop() { stop_.release(); }
  // A change of network (or a resume from sleep) seen: after a short quiet spell the pooled
  // connections are dropped and system DNS, the service and the probe are checked at once.
  void networkChanged(std::string description);

  // Called once, from the loop, when the agent serves: the status port is bound and, when it
  // started paired, the DNS listeners answer (then without the status port after
  // servingStatusWait). Not called when it stops first. (A service host tells
  // its manager the service is ready there.)
  std::function<void()> onServing;
  // Started paired, how long the announcement waits for a status port still taken.
  std::chrono::milliseconds servingStatusWait{10000};

  // Replaceable operations and settings, with production values from newDaemon.
  std::function<Error(const Config&)> save;
  // One HTTP client per configuration carries both the DoH queries and the API calls: one
  // connection to the service, one TLS context, one engine thread.
  std::function<std::shared_ptr<net::HttpClient>(const Config&)> newTransport;
  std::function<std::shared_ptr<Proxy>(const Config&, std::shared_ptr<net::HttpClient>)> newProxy;
  std::function<std::shared_ptr<ServerClient>(const Config&, std::shared_ptr<net::HttpClient>)> newClient;
  std::function<asio::awaitable<void>()> handBack;
  // Blocking platform operations; run off the event loop.
  std::function<Result<DNSConfig>()> currentDNS;
  std::function<Error()> pointDNS;
  std::function<Result<bool>()> checkDNS;
  std::function<std::string()> tzName;
  // Notice of network changes; empty (tests) for none.
  std::function<Result<std::unique_ptr<NetworkWatch>>(asio::any_io_executor, std::function<void(std::string)>)>
      watchNetwork;
  // How changes are merged before the reaction runs (tests shorten the quiet spell).
  NetworkReaction::Settings networkReaction;
  const Clock* clock = &systemClock();
  std::string pausedPath, armedPath, uninstallPath;
  // What install's browser policies did (read only: install and uninstall write it).
  std::string browserPolicyPath;
  // Where the administrator token is written at start: a file only administrators can read, whose
  // content a pairing request carries to prove it comes from one ("" for none).
  std::string adminTokenPath;
  std::string serverName;
  std::string deviceName;
  bool watchDrift = true;
  std::chrono::milliseconds reportEvery{60000};
  std::chrono::milliseconds repairWait{5000};
  std::chrono::milliseconds statusEvery{300000};
  std::chrono::milliseconds bcTTL{60000};
  std::chrono::milliseconds driftStopLimit{5000};
  std::chrono::milliseconds driftEvery{60000};
  std::chrono::milliseconds swapLimit{5000};
  std::chrono::milliseconds listenerWait{5000};  // how long a pairing waits for the new listeners
  std::string statusAddress = "127.0.0.1:8453";
  // While the status port is taken (by the agent before this one, stopping, or by another program),
  // binding it is tried again this often, until it works or the daemon stops.
  std::chrono::milliseconds statusBindEvery{2000};
  // Update checks: the running version ("dev": none), where the manifest is (updateBase +
  // "/latest.json") and how it is fetched, the schedule, its random extras (uniform below the bound
  // given; asked only for a positive one) and its waits (empty: a timer on the executor).
  std::string version = runningVersion();
  std::string updateBase = std::string("https://") + build::kPackageHost;
  std::function<std::shared_ptr<net::HttpClient>(const std::vector<std::string>&)> newUpdateTransport =
      updateTransport;
  UpdateTiming updateTiming;
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> updateExtra;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> updateWait;

  // Read under `mu`, for the status record and for tests.
  std::shared_ptr<Proxy> currentProxy();
  std::shared_ptr<ServerClient> currentClient();
  bool pauseUnreported() const { return pauseUnreported_.load(); }
  const std::atomic<bool>& drift() const { return *drift_; }
  WallTime started() const { return start_; }

 private:
  explicit Daemon(asio::any_io_executor executor);
  Status statusRecord(bool refreshCount);
  asio::awaitable<void> announceServing(std::shared_ptr<OneShot> statusBound, std::shared_ptr<Proxy> p);
  void startProxy(const Config& cfg);  // caller holds mu_
  void wireProbeArming(Proxy& p, const Config& cfg);
  asio::awaitable<void> decideOnStop(const Error& proxyResult, bool stopRequested, bool paired);
  // Starts the reaction to network changes and the watch that feeds it; both end with `stop`.
  void startNetworkReaction(std::shared_ptr<OneShot> ended);
  // Waits `period` or until the daemon stops; false once it has stopped.
  asio::awaitable<bool> sleepUnlessStopped(std::chrono::milliseconds period);

  // pause.cc
  asio::awaitable<void> reportLoop();
  asio::awaitable<void> statusLoop();
  void loadPausePrefs();
  void readBrowserPolicies();
  // pointDNS for the blocking pool, unless a stop has closed the gate by the time it runs (then
  // agentStoppingError, and nothing changes). It holds no reference to the daemon, so the daemon is
  // never freed on a pool thread.
  std::function<Error()> gatedPointDNS() const;
  void savePausePrefsLocked();  // caller holds tp_.mu
  void dropLeftoverOwed();
  void resetBlockedCount();
  asio::awaitable<void> refreshBlockedTotal(std::shared_ptr<ServerClient> sc, uint64_t generation);
  std::string prefsPath() const { return prefsPathFor(pausedPath); }
  std::string leftoverOwedPath() const { return leftoverOwedPathFor(pausedPath); }

  // update.cc
  asio::awaitable<void> waitBeforeCheck(std::chrono::milliseconds delay);

  // pairing.cc
  asio::awaitable<Result<PairResult>> pairSteps(std::string code, std::string server, bool byAdministrator);
  void writeAdminToken();
  bool isAdminToken(const std::string& given) const;
  asio::awaitable<Error> awaitListener(std::shared_ptr<Proxy> p);
  // Binds statusAddress, every statusBindEvery while it fails; none once the daemon stops first.
  asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> bindStatusListener();

  asio::any_io_executor executor_;
  std::mutex mu_;
  std::optional<Config> cfg_;
  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<ServerClient> sc_;
  std::shared_ptr<RunningProxy> running_;
  std::shared_ptr<ListenerSet> listeners_;  // bound once, kept across re-pairings
  bool pairing_ = false;
  std::shared_ptr<OneShot> driftDone_;

  // The current proxy's exit result: one slot, filled once.
  struct ProxyResult {
    std::mutex mu;
    std::optional<Error> value;
    OneShot arrived;
  };
  std::shared_ptr<ProxyResult> proxyErr_ = std::make_shared<ProxyResult>();

  OneShot stop_;
  // Shared with every proxy this daemon starts: a proxy's health loop may outlive the daemon.
  std::shared_ptr<std::atomic<bool>> drift_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> driftCheck_;
  std::shared_ptr<NetworkReaction> reaction_;  // set once in run(), before any task can read it
  std::mutex jumpMu_;                           // guards jumps_: ticks of two proxies may overlap in a swap
  ClockJumpDetector jumps_;
  WallTime start_;
  SteadyTime startSteady_ = systemClock().steady();
  std::atomic<bool> pauseUnreported_{false};
  std::shared_ptr<DnsChangeGate> dnsGate_ = std::make_shared<DnsChangeGate>();
  std::atomic<bool> browsersUnmanaged_{false};
  std::string adminToken_;  // written once in run(), before the status service starts
  std::atomic<bool> browserPoliciesRead_{false};
  // Orders the paused marker's writes with the flags they mirror, so that a report landing after a
  // resume cannot bring the marker back.
  std::mutex markerMu_;

  // The timed-pause bookkeeping. Unix seconds for the service's times, wall time for ours.
  struct TimedState {
    std::mutex mu;
    bool offered = false;
    WallTime statusAt{};    // last successful refresh; zero until then
    int64_t serverUntil = 0;
    // Counts the pauses this agent has recorded as just started. A status answer clears the pause
    // only when none was recorded while its question was out: a count, since a wall clock set back
    // meanwhile would date a pause just recorded before the question.
    uint64_t pausesRecorded = 0;
    int lastMinutes = 0;
  };
  TimedState tp_;
  // Wakes the status loop; room for one, so a kick never blocks.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> kick_;

  // Cache of the 7-day blocked count; taken inside mu_ only, never the reverse.
  std::mutex bcMu_;
  int64_t bcVal_ = 0;
  bool bcKnown_ = false;
  Error bcErr_;
  std::optional<SteadyTime> bcAt_;  // when the last refresh finished; none at first
  bool bcInFlight_ = false;
  uint64_t bcGeneration_ = 0;  // bumped by every reset, so a refresh of a replaced client is dropped

  // The offer of the last check that got the manifest, replaced as a whole by each such check.
  std::mutex offerMu_;
  std::shared_ptr<const UpdateOffer> offer_;
};

// The operating system's host name, or `fallback` when it cannot be read or is empty.
std::string hostnameOr(const std::string& fallback);

// A listener bound to `address` ("127.0.0.1:8453"), or why it could not be.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> openStatusListener(asio::any_io_executor ex,
                                                                    const std::string& address);

// Opens the status listener on 127.0.0.1:8453 (when it is taken, the daemon logs so and keeps
// trying) and runs a new daemon until it stops.
asio::awaitable<Error> RunDaemon(std::optional<Config> cfg, OneShot& callerStop,
                                 std::function<void(Daemon&)> configure = nullptr);

}  // namespace vorel
