#include "agent/daemon.h"

#include "agent/dns_guard.h"
#include "base/build_config.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "net/address.h"
#include "net/bootstrap.h"
#include "net/listener.h"
#include "platform/browser_policy.h"
#include "platform/dns_control.h"
#include "status/agent_errors.h"
#include "status/page.h"
#include "status/status_server.h"

namespace vorel {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int64_t kProbeArmedMaxAgeDays = 7;

}  // namespace

std::string hostnameOr(const std::string& fallback) {
  boost::system::error_code ec;
  std::string name = asio::ip::host_name(ec);
  if (ec || name.empty()) return fallback;
  return name;
}

std::atomic<int>& stopCause() {
  static std::atomic<int> cause{kStopCausePlain};
  return cause;
}

Daemon::Daemon(asio::any_io_executor executor)
    : executor_(executor),
      driftCheck_(std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1)),
      start_(systemClock().wall()),
      kick_(executor, 1) {}

std::shared_ptr<Daemon> Daemon::newDaemon(asio::any_io_executor executor) {
  auto d = std::shared_ptr<Daemon>(new Daemon(executor));
  d->save = [](const Config& c) { return c.Save(); };
  // The HTTP engine runs on the agent's loop: no thread of its own, no hop per exchange.
  d->newTransport = [executor](const Config& c) -> std::shared_ptr<net::HttpClient> {
    return net::bootstrapTransport(executor, c.BootstrapResolvers.value_or(std::vector<std::string>{}));
  };
  d->newUpdateTransport = [executor](const std::vector<std::string>& resolvers) {
    return std::shared_ptr<net::HttpClient>(net::bootstrapTransport(executor, resolvers, updateHttpSettings()));
  };
  d->newProxy = [executor](const Config& c, std::shared_ptr<net::HttpClient> http) {
    std::shared_ptr<Proxy> p = Proxy::NewProxy(c, executor, std::move(http));
    p->useSystemResolver();
    return p;
  };
  d->newClient = [](const Config& c, std::shared_ptr<net::HttpClient> http) {
    return newServerClient(c, std::move(http));
  };
  d->handBack = [] { return handBackDNS(); };
  d->currentDNS = [] { return systemDnsControl().CurrentDNS(); };
  d->pointDNS = [] { return systemDnsControl().PointDNSAtAgent(); };
  d->checkDNS = [] { return systemDnsControl().DNSPointsAtAgent(); };
  d->watchNetwork = [](asio::any_io_executor ex, std::function<void(std::string)> onChange) {
    return vorel::watchNetwork(std::move(ex), std::move(onChange));
  };
  // No time-zone name is sent: the service keeps the pause's end in Unix seconds either way.
  d->tzName = [] { return std::string(); };
  d->pausedPath = PausedMarkerPath();
  d->armedPath = ProbeArmedMarkerPath();
  d->uninstallPath = UninstallMarkerPath();
  d->browserPolicyPath = BrowserPolicyRecordPath();
  d->adminTokenPath = AdminTokenPath();
  d->serverName = build::kDefaultServiceHost;
  d->deviceName = hostnameOr("my computer");
  return d;
}

std::shared_ptr<Proxy> Daemon::currentProxy() {
  std::lock_guard lock(mu_);
  return proxy_;
}

std::shared_ptr<ServerClient> Daemon::currentClient() {
  std::lock_guard lock(mu_);
  return sc_;
}

asio::awaitable<bool> Daemon::sleepUnlessStopped(std::chrono::milliseconds period) {
  asio::steady_timer timer(executor_, period);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop_.wait());
  co_return !stop_.released();
}

asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> Daemon::bindStatusListener() {
  bool told = false;
  for (;;) {
    Result<std::shared_ptr<asio::ip::tcp::acceptor>> listener = openStatusListener(executor_, statusAddress);
    if (listener) {
      if (told) logf("[status] listening on {} now", statusAddress);
      co_return *listener;
    }
    // Once: the port stays taken for as long as the other program holds it.
    if (!told) {
      logf(LogPriority::kWarning, "[status] can't listen on {} ({}) — trying again every {}; until then the tray, the status page and "
           "`voreld pair` can't reach this agent",
           statusAddress, listener.error(), formatDuration(statusBindEvery));
      told = true;
    }
    asio::steady_timer timer(executor_, statusBindEvery);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop_.wait());
    if (stop_.released()) co_return nullptr;
  }
}

asio::awaitable<Error> Daemon::run(std::optional<Config> cfg, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                   OneShot& callerStop, bool bindStatus) {
  auto self = shared_from_this();
  removeFile(uninstallPath);
  auto stopRequested = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor_, [self, stopRequested, &callerStop]() -> asio::awaitable<void> {
    co_await (callerStop.wait() || self->stop_.wait());
    if (callerStop.released()) {
      stopRequested->store(true);
      self->closeStop();
    }
  }, asio::detached);
  // The local status service runs from here until stop, paired or not: it is how a code arrives.
  auto statusEnded = std::make_shared<OneShot>();
  auto statusBound = std::make_shared<OneShot>();
  if (listener || bindStatus) {
    writeAdminToken();
    asio::co_spawn(executor_, [self, listener, statusEnded, statusBound]() -> asio::awaitable<void> {
      std::shared_ptr<asio::ip::tcp::acceptor> bound = listener;
      if (!bound) bound = co_await self->bindStatusListener();
      if (bound) {
        statusBound->release();
        co_await serveStatus(*self, bound, self->stop_);
      }
      statusEnded->release();
    }, asio::detached);
  } else {
    statusEnded->release();
  }
  // Update checks run for the agent's whole life, paired or not.
  auto updatesEnded = std::make_shared<OneShot>();
  asio::co_spawn(executor_, [self, updatesEnded]() -> asio::awaitable<void> {
    co_await self->runUpdateChecks(self->stop_);
    updatesEnded->release();
  }, asio::detached);
  auto reactionEnded = std::make_shared<OneShot>();
  startNetworkReaction(reactionEnded);

  if (cfg) {
    attach(*cfg, [] {
      auto open = std::make_shared<OneShot>();
      open->release();
      return open;
    }());
  } else if (!listener && !bindStatus) {
    closeStop();
    co_await updatesEnded->wait();
    co_await reactionEnded->wait();
    co_await statusEnded->wait();
    co_return makeError("not paired and the status port is unavailable — nothing to do");
  } else {
    logf("[agent] not paired — waiting for a code from the phone at http://{}", statusAddress);
  }
  if (onServing) asio::co_spawn(executor_, announceServing(statusBound, currentProxy()), asio::detached);

  std::shared_ptr<ProxyResult> slot = proxyErr_;
  co_await (stop_.wait() || slot->arrived.wait());
  Error result;
  if (!slot->arrived.released()) {
    std::shared_ptr<Proxy> p;
    {
      std::lock_guard lock(mu_);
      p = proxy_;
    }
    if (p) co_await slot->arrived.wait();
  }
  {
    std::lock_guard lock(slot->mu);
    if (slot->value) result = *slot->value;
  }
  bool paired;
  {
    std::lock_guard lock(mu_);
    paired = sc_ != nullptr;
  }
  co_await decideOnStop(result, stopRequested->load(), paired);
  closeStop();
  co_await updatesEnded->wait();
  co_await reactionEnded->wait();
  co_await statusEnded->wait();
  co_return result;
}

asio::awaitable<void> Daemon::announceServing(std::shared_ptr<OneShot> statusBound, std::shared_ptr<Proxy> p) {
  auto self = shared_from_this();
  if (p) {
    // Started paired: it serves once every DNS listener answers. A listener that cannot bind ends
    // the daemon instead, and the stop ends this wait.
    co_await (p->Ready().wait() || stop_.wait());
    if (stop_.released()) co_return;
    // The status port too, but only for a while: a paired agent whose port another program holds
    // still filters, and a service manager that waited for the port would end it for that.
    if (!statusBound->released()) {
      asio::steady_timer timer(executor_, servingStatusWait);
      co_await (statusBound->wait() || stop_.wait() || timer.async_wait(asio::use_awaitable));
    }
  } else {
    // Unpaired, the status port is all it serves: how a code arrives, and what the tray reads.
    co_await (statusBound->wait() || stop_.wait());
  }
  if (stop_.released()) co_return;
  onServing();
}

asio::awaitable<void> Daemon::decideOnStop(const Error& proxyResult, bool stopRequested, bool paired) {
  const bool uninstalling = fileExists(uninstallPath);
  // Decision 1: nothing here ever reports to the service; the log says why.
  if (!stopRequested) {
    logLine(LogPriority::kError, "[agent] daemon exiting WITHOUT a stop request (startup failure or crash) — no partner signal, ever, on this path");
  } else if (!paired) {
    logLine("[agent] stopped while unpaired — nothing to report");
  } else if (uninstalling) {
    logLine("[agent] uninstall in progress — the uninstall command owns the partner signal");
  } else {
    logLine("[agent] system stop/shutdown — no partner signal (by design)");
  }

  // Decision 2: whether system DNS goes back to the network.
  const char* keep = nullptr;
  const char* give = nullptr;
  if (uninstalling) {
    keep = "uninstall in progress — that path owns the DNS restore";
  } else if (stopCause().load() == kStopCauseShutdown) {
    keep = "the OS is shutting down and the service starts again at boot";
  } else if (proxyResult) {
    give = "the DNS listeners are gone, so nothing here answers queries";
  } else if (!stopRequested) {
    keep = "no stop was requested and the listeners are alive";
  } else {
    give = "a requested stop that may never be followed by a start";
  }
  if (keep) {
    dnsGate_->close();
    logf("[agent] leaving system DNS pointed here: {}", keep);
    co_return;
  }
  logf("[agent] handing system DNS back: {}", give);
  closeStop();
  // No pairing, Reconnect or drift check points DNS here from now on, and the hand-back waits for
  // one that already is: run beside it, it could leave the adapters naming a stopped agent.
  std::shared_ptr<OneShot> drained = dnsGate_->close();
  if (!drained->released()) {
    asio::steady_timer timer(executor_, driftStopLimit);
    auto which = co_await (drained->wait() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      logf(LogPriority::kWarning, "[agent] system DNS is still being pointed here after {} — leaving system DNS alone",
           formatDuration(driftStopLimit));
      co_return;
    }
  }
  std::shared_ptr<OneShot> driftDone;
  {
    std::lock_guard lock(mu_);
    driftDone = driftDone_;
  }
  if (driftDone) {
    // A drift monitor still running could re-point DNS right after the hand-back.
    asio::steady_timer timer(executor_, driftStopLimit);
    auto which = co_await (driftDone->wait() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      logLine(LogPriority::kWarning, "[agent] drift monitor did not stop in time — leaving system DNS alone");
      co_return;
    }
  }
  co_await handBack();
}

std::function<Error()> Daemon::gatedPointDNS() const {
  return [gate = dnsGate_, point = pointDNS] {
    DnsChangeGate::Pass pass = gate->enter();
    if (!pass) return agentStoppingError();
    return point();
  };
}

void Daemon::readBrowserPolicies() {
  // Once per process: only install and uninstall change the record, and both restart the service.
  if (browserPolicyPath.empty() || browserPoliciesRead_.exchange(true)) return;
  std::optional<BrowserPolicyReport> last = lastBrowserPolicyReport(browserPolicyPath);
  if (!last) return;  // never installed (a foreground run): nothing was asked of the browsers
  if (!last->set.empty()) {
    logf("[agent] browsers' own DNS-over-HTTPS is off by policy: {}", fmt::join(last->set, ", "));
  }
  for (const std::string& reason : last->notSet) {
    logf("[agent] a browser's own DNS-over-HTTPS could not be turned off — {}", reason);
  }
  browsersUnmanaged_.store(!last->notSet.empty());
}

void Daemon::attach(const Config& cfg, std::shared_ptr<OneShot> gate) {
  loadPausePrefs();
  readBrowserPolicies();
  // The proxy started here, read under the same lock: a swap or a failed start may replace or
  // clear proxy_ as soon as the lock is let go.
  std::shared_ptr<Proxy> p;
  auto done = std::make_shared<OneShot>();
  {
    std::lock_guard lock(mu_);
    startProxy(cfg);
    p = proxy_;
    if (watchDrift) driftDone_ = done;
  }
  auto self = shared_from_this();
  if (watchDrift) {
    if (!gate) {  // no pairing to wait for
      gate = std::make_shared<OneShot>();
      gate->release();
    }
    DriftWatch watch{.pointsAtAgent = checkDNS,
                     .repoint = gatedPointDNS(),
                     .every = driftEvery,
                     .drift = drift_,
                     .checkNow = driftCheck_};
    asio::co_spawn(executor_, [self, watch, p, gate, done]() -> asio::awaitable<void> {
      co_await driftMonitor(watch, self->stop_, p->Ready(), *gate);
      done->release();
    }, asio::detached);
  }
  asio::co_spawn(executor_, [self]() { return self->reportLoop(); }, asio::detached);
  asio::co_spawn(executor_, [self]() { return self->statusLoop(); }, asio::detached);
}

void Daemon::startNetworkReaction(std::shared_ptr<OneShot> ended) {
  // The reactions look the proxy up when they run: a re-pairing may have replaced it.
  std::weak_ptr<Daemon> weak = weak_from_this();
  NetworkReactions reactions{
      .dropConnections =
          [weak] {
            auto d = weak.lock();
            if (auto p = d ? d->currentProxy() : nullptr) p->client->dropConnections();
          },
      .recheckDNS =
          [weak] {
            if (auto d = weak.lock()) d->checkDriftNow();
          },
      .kickHealth =
          [weak] {
            auto d = weak.lock();
            if (auto p = d ? d->currentProxy() : nullptr) p->KickProbe();
          },
  };
  auto reaction = std::make_shared<NetworkReaction>(executor_, std::move(reactions), networkReaction);
  reaction_ = reaction;
  auto self = shared_from_this();
  asio::co_spawn(executor_, [self, reaction, ended]() -> asio::awaitable<void> {
    auto reactionStop = std::make_shared<OneShot>();
    auto runEnded = std::make_shared<OneShot>();
    asio::co_spawn(self->executor_, [reaction, reactionStop, runEnded]() -> asio::awaitable<void> {
      co_await reaction->run(reactionStop);
      runEnded->release();
    }, asio::detached);
    std::unique_ptr<NetworkWatch> watch;
    if (self->watchNetwork) {
      std::weak_ptr<NetworkReaction> weakReaction = reaction;
      auto made = self->watchNetwork(self->executor_, [weakReaction](std::string what) {
        if (auto r = weakReaction.lock()) r->changed(std::move(what));
      });
      if (made) {
        watch = std::move(*made);
      } else {
        logf("[agent] can't watch for network changes ({}) — a new network is noticed at the next check",
             made.error());
      }
    }
    co_await self->stop_.wait();
    watch.reset();  // nothing reaches the reaction after this
    reactionStop->release();
    co_await runEnded->wait();
    ended->release();
  }, asio::detached);
}

void Daemon::networkChanged(std::string description) {
  if (reaction_) reaction_->changed(std::move(description));
}

void Daemon::checkDriftNow() { driftCheck_->try_send(boost::system::error_code()); }

void Daemon::startProxy(const Config& cfg) {
  cfg_ = cfg;
  std::shared_ptr<net::HttpClient> http = newTransport(cfg);
  sc_ = newClient(cfg, http);
  resetBlockedCount();
  std::shared_ptr<Proxy> p = newProxy(cfg, http);
  // One set of listeners for the agent's life, bound by the first proxy's Run.
  if (!listeners_) listeners_ = ListenerSet::make(executor_, p->listenAddrs);
  p->listeners = listeners_;
  listeners_->route(p);
  p->setDriftRef(drift_);
  wireProbeArming(*p, cfg);
  // A resume from sleep shows as the wall clock jumping against the monotonic one between ticks.
  std::weak_ptr<Daemon> weak = weak_from_this();
  p->onTick = [weak] {
    auto d = weak.lock();
    if (!d) return;
    std::optional<std::string> jump;
    {
      std::lock_guard lock(d->jumpMu_);
      jump = d->jumps_.sample(d->clock->wall(), d->clock->steady());
    }
    if (!jump) return;
    // The last pause status may have been judged by the moved clock, which drops a pause the service
    // still runs, or keeps one it has ended: ask again rather than wait for the next refresh.
    d->kickStatus();
    d->networkChanged(std::move(*jump));
  };

  if (fileExists(pausedPath)) {
    Result<std::string> marker = readFile(pausedPath);
    if (!marker) {
      // Starting paused on a marker nobody can read would leave this computer unfiltered while the
      // service was last told something else; filtering on is the side to err on.
      logf("[agent] paused marker unreadable ({}) — starting with filtering on", marker.error());
    } else if (pausedMarkerInForce(marker)) {
      p->setPaused(true);
      if (pausedMarkerOwesReport(*marker)) {
        pauseUnreported_.store(true);
        logLine("[agent] starting PAUSED, and the partner was never told — retrying every minute");
      } else {
        logLine("[agent] starting PAUSED (marker from an earlier pause) — resume from the tray or `voreld resume`");
      }
    }
  }
  dropLeftoverOwed();

  auto running = std::make_shared<RunningProxy>();
  running->p = p;
  proxy_ = p;
  running_ = running;

  auto self = shared_from_this();
  asio::co_spawn(executor_, [self, running]() -> asio::awaitable<void> {
    // The caller holds mu_ and co_spawn may start this inline: step off the caller's stack first,
    // since a proxy that fails at once takes mu_ right below.
    co_await asio::post(self->executor_, asio::use_awaitable);
    Error result = co_await running->p->Run(running->stop);
    bool current;
    {
      std::lock_guard lock(self->mu_);
      current = self->running_ == running;
    }
    running->exited.release();
    if (!current) co_return;  // a replaced proxy's result is dropped
    std::shared_ptr<ProxyResult> slot = self->proxyErr_;
    {
      std::lock_guard lock(slot->mu);
      if (slot->value) co_return;
      slot->value = result;
    }
    slot->arrived.release();
  }, asio::detached);
  asio::co_spawn(executor_, [self, running]() -> asio::awaitable<void> {
    co_await (running->exited.wait() || self->stop_.wait());
    if (!running->exited.released()) running->halt();
  }, asio::detached);
}

void Daemon::wireProbeArming(Proxy& p, const Config& cfg) {
  if (armedPath.empty()) return;
  Result<std::string> marker = readFile(armedPath);
  if (marker) {
    std::optional<WallTime> hit = probeArmedLastHit(*marker, cfg.UUID);
    if (!hit) {
      logLine("[agent] the probe-armed marker is another identity's or an older format's — starting unarmed; the "
              "first probe that reaches the agent arms it");
    } else {
      auto age = p.clock->wall() - *hit;
      if (age < std::chrono::seconds(0) || age > std::chrono::hours(24 * kProbeArmedMaxAgeDays)) {
        logf("[agent] the OS-resolver probe last reached the agent at {} by the marker, not within the last {} days "
             "of this clock — starting unarmed; the first probe that reaches the agent arms it",
             formatRfc3339Utc(*hit), kProbeArmedMaxAgeDays);
      } else {
        p.restoreResolverArmed(*hit);
        logf("[agent] the OS-resolver probe reached the agent in an earlier run (last at {}) — a VPN answering the "
             "lookups counts from the first probe",
             formatRfc3339Utc(*hit));
      }
    }
  }
  p.onResolverHit = [path = armedPath, uuid = cfg.UUID](WallTime at) {
    // Replaced whole or not at all: a full disk keeps the last good marker.
    if (Error err = writeFileAtomic(path, probeArmedToken(uuid, at) + "\n", kFileMode)) {
      logf("[agent] OS-resolver probe reached the agent; marker not written ({}) — a restart may start unarmed", err);
    }
  };
}

asio::awaitable<void> Daemon::swapProxy(const Config& cfg) {
  std::shared_ptr<RunningProxy> old;
  {
    // The new proxy answers on the listeners from this moment: they stay bound across the
    // change-over, so a query that arrives meanwhile is answered by the old proxy or the new.
    std::lock_guard lock(mu_);
    old = running_;
    startProxy(cfg);
  }
  if (!old) co_return;
  old->halt();
  asio::steady_timer timer(executor_, swapLimit);
  auto which = co_await (old->exited.wait() || timer.async_wait(asio::use_awaitable));
  if (which.index() == 1) {
    // It answers nothing any more; only its health loop may still be winding down.
    logf("[agent] the replaced proxy had not stopped after {} — going on without waiting for it",
         formatDuration(swapLimit));
  }
}

asio::awaitable<Error> RunDaemon(std::optional<Config> cfg, OneShot& callerStop,
                                 std::function<void(Daemon&)> configure) {
  // The page's template is part of the program: a fault in it is a broken build, found at start.
  if (Error err = checkPageTemplate()) co_return wrapf(err, "status page: {}", err);
  auto executor = co_await asio::this_coro::executor;
  auto d = Daemon::newDaemon(executor);
  if (configure) configure(*d);
  // Bound here when it can be, so that the port is open before the daemon's first turn; else the
  // daemon says why and keeps trying.
  Result<std::shared_ptr<asio::ip::tcp::acceptor>> opened = openStatusListener(executor, d->statusAddress);
  // Named first: GCC 12 destroys a temporary built inside a co_await expression twice.
  std::shared_ptr<asio::ip::tcp::acceptor> listener = opened ? *opened : nullptr;
  co_return co_await d->run(std::move(cfg), std::move(listener), callerStop, /*bindStatus=*/true);
}

Result<std::shared_ptr<asio::ip::tcp::acceptor>> openStatusListener(asio::any_io_executor ex,
                                                                    const std::string& address) {
  auto endpoint = net::parseTcpEndpoint(address);
  if (!endpoint) return endpoint.error();
  boost::system::error_code ec;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex);
  acceptor->open(endpoint->protocol(), ec);
  if (!ec) net::holdListenerAddress(*acceptor, ec);
  if (!ec) acceptor->bind(*endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError(ec.message());
  return acceptor;
}

}  // namespace vorel
