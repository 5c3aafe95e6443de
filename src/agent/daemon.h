// The Daemon: the agent's central object, one per process. It waits unpaired or attaches a
// configuration (starting the DNS proxy and the per-configuration tasks), replaces the proxy after
// a re-pairing, and when it stops decides — and logs — whether the partner is told and whether
// system DNS is handed back to the network.
//
// Every task is a coroutine on the daemon's executor. `mu` guards the attached configuration, the
// proxy, the service client, the run handle, the pairing flag and driftDone, and is held only for
// short reads and writes, never across a wait. Stopping is the `stop` one-shot, released once.
// The operations it calls on the platform and on collaborators are fields, replaceable in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "config/config.h"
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

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  static std::shared_ptr<Daemon> newDaemon(asio::any_io_executor executor);

  // Runs until the caller's stop is released or the proxy fails; returns the proxy's result, or
  // the unpaired error when there is neither a configuration nor a status listener.
  asio::awaitable<Error> run(std::optional<Config> cfg, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                             OneShot& callerStop);

  // Starts the proxy and the per-configuration tasks. The drift monitor's first check waits for
  // `gate` as well as for the proxy to be ready.
  void attach(const Config& cfg, std::shared_ptr<OneShot> gate);
  // Replaces the running proxy after a re-pairing.
  asio::awaitable<Error> swapProxy(const Config& cfg);
  void closeStop() { stop_.release(); }

  // Replaceable operations and settings, with production values from newDaemon.
  std::function<Error(const Config&)> save;
  // One HTTP client per configuration carries both the DoH queries and the API calls: one
  // connection to the service, one TLS context, one engine thread.
  std::function<std::shared_ptr<net::HttpClient>(const Config&)> newTransport;
  std::function<std::shared_ptr<Proxy>(const Config&, std::shared_ptr<net::HttpClient>)> newProxy;
  std::function<std::shared_ptr<ServerClient>(const Config&, std::shared_ptr<net::HttpClient>)> newClient;
  std::function<asio::awaitable<void>()> handBack;
  std::string pausedPath, armedPath, uninstallPath;
  std::string serverName;
  std::string deviceName;
  bool watchDrift = true;
  std::chrono::seconds reportEvery{60};
  std::chrono::seconds repairWait{5};
  std::chrono::seconds statusEvery{300};
  std::chrono::seconds bcTTL{60};
  std::chrono::seconds driftStopLimit{5};
  std::chrono::seconds swapLimit{5};
  std::string statusAddress = "127.0.0.1:8453";

  // Read under `mu`, for the status record and for tests.
  std::shared_ptr<Proxy> currentProxy();
  bool pauseUnreported() const { return pauseUnreported_.load(); }
  const std::atomic<bool>& drift() const { return *drift_; }
  WallTime started() const { return start_; }

 private:
  explicit Daemon(asio::any_io_executor executor);
  void startProxy(const Config& cfg);  // caller holds mu_
  void wireProbeArming(Proxy& p, const Config& cfg);
  asio::awaitable<void> decideOnStop(const Error& proxyResult, bool stopRequested, bool paired);
  // A task that lives until the daemon stops, standing in for work that joins later.
  void spawnUntilStop(std::shared_ptr<OneShot> ended);

  asio::any_io_executor executor_;
  std::mutex mu_;
  std::optional<Config> cfg_;
  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<ServerClient> sc_;
  std::shared_ptr<RunningProxy> running_;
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
  WallTime start_;
  std::atomic<bool> pauseUnreported_{false};
  PausePrefs prefs_;

  // Cache of the 7-day blocked count; taken inside mu_ only, never the reverse.
  std::mutex bcMu_;
  int64_t bcVal_ = 0;
  bool bcKnown_ = false;
  Error bcErr_;
  WallTime bcAt_{};
  bool bcInFlight_ = false;
};

// Opens the status listener on 127.0.0.1:8453 (logging "[status] listener: <error>" and going on
// without one when it is taken) and runs a new daemon until it stops.
asio::awaitable<Error> RunDaemon(std::optional<Config> cfg, OneShot& callerStop,
                                 std::function<void(Daemon&)> configure = nullptr);

}  // namespace vorel
