#include "run.h"

#include <signal.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "admin.h"
#include "agent/daemon.h"
#include "agent/service_log.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "base/spawn.h"
#include "local/wording.h"
#include "platform/browser_policy.h"
#include "platform/service_handler.h"
#include "platform/service_host.h"
#include "platform/service_registration.h"
#include "usage.h"

namespace vorel::voreld {
namespace {

using namespace asio::experimental::awaitable_operators;

// One event loop for all of the agent's network work, turned by one thread: query handling, the
// HTTP engine (curl on the loop's sockets and timer) and the daemon's tasks. Blocking work (the OS
// lookups, DNS hand-back) has threads of its own. A second loop thread was measured to cost more
// than it gave: at rest the two woke each other for every event (48 wake-ups a minute instead of
// about a dozen), and under DoH load their hand-offs and lock cost more CPU per query than the
// second core saved (bench/run_doh_forwarding, docs/hacking.md).
constexpr int kLoopThreads = 1;

Error runLoop(asio::io_context& io, Error& result, bool& done) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < kLoopThreads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& h : helpers) h.join();
  if (!done) return makeError("the agent's event loop ended early");
  return result;
}

// Settings for the end-to-end tests, which cannot wait minutes for a health tick or a drift check:
// VOREL_TEST_SETTINGS="health-every=1s drift-every=2s network-reaction=off". Unset in production.
// "update-first=1s" makes the first update check come that long after start, without a random
// extra; "update-every=2s" makes every later one come that long after the last (a failed check's
// wait is the same, plus a random extra below half of it).
constexpr const char* kTestSettingsVar = "VOREL_TEST_SETTINGS";

Result<std::chrono::milliseconds> parseTestDuration(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  if (ec != std::errc() || n <= 0 || (unit != "ms" && unit != "s")) return errorf("{}: not a duration", quote(text));
  return std::chrono::milliseconds(unit == "s" ? n * 1000 : n);
}

Result<std::function<void(Daemon&)>> testSettings() {
  const char* raw = std::getenv(kTestSettingsVar);
  if (!raw || !*raw) return std::function<void(Daemon&)>();
  std::vector<std::function<void(Daemon&)>> steps;
  std::istringstream words{std::string(raw)};
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    if (key == "network-reaction" && value == "off") {
      steps.push_back([](Daemon& d) { d.watchNetwork = nullptr; });
      continue;
    }
    if (key != "health-every" && key != "drift-every" && key != "update-first" && key != "update-every") {
      return errorf("{}: unknown setting {}", kTestSettingsVar, quote(word));
    }
    Result<std::chrono::milliseconds> every = parseTestDuration(value);
    if (!every) return wrapf(every.error(), "{}: {}", kTestSettingsVar, every.error());
    if (key == "drift-every") {
      steps.push_back([every = *every](Daemon& d) { d.driftEvery = every; });
    } else if (key == "update-first") {
      steps.push_back([first = *every](Daemon& d) {
        d.updateTiming.first = first;
        d.updateTiming.firstExtra = std::chrono::milliseconds(0);
      });
    } else if (key == "update-every") {
      steps.push_back([every = *every](Daemon& d) {
        d.updateTiming.every = d.updateTiming.retry = d.updateTiming.retryCap = every;
        d.updateTiming.everyExtra = std::chrono::milliseconds(0);
      });
    } else {
      steps.push_back([every = std::chrono::duration_cast<std::chrono::seconds>(*every)](Daemon& d) {
        d.newProxy = [make = d.newProxy, every](const Config& c, std::shared_ptr<net::HttpClient> http) {
          std::shared_ptr<Proxy> p = make(c, std::move(http));
          p->healthEvery = std::max(every, std::chrono::seconds(1));
          return p;
        };
      });
    }
  }
  logf("[agent] test settings in effect: {}", raw);
  return std::function<void(Daemon&)>([steps](Daemon& d) {
    for (const auto& step : steps) step(d);
  });
}

// In the foreground an interrupt or termination signal asks the daemon to stop.
Error runForeground(std::optional<Config> cfg, std::function<void(Daemon&)> configure) {
  asio::io_context io(kLoopThreads);
  OneShot stop;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop.release();
  });
  Error result;
  bool done = false;
  spawnReporting(io.get_executor(), [&] { return RunDaemon(std::move(cfg), stop, configure); }, [&](Error err) {
    result = std::move(err);
    done = true;
    signals.cancel();
    io.stop();  // stragglers (answers still in flight to a closed listener) are not waited for
  });
  return runLoop(io, result, done);
}

// What the service manager is told while the agent runs: its headline as the status line, once
// it serves and whenever it changes, and the watchdog's pings. Both come from a timer on the agent's
// own loop, so a loop that stops turning stops the pings and the manager restarts the service.
// Without a watchdog the headline is looked at every 15 s.
// The daemon as the service manager's reports see it: set once it serves, read from the loop.
struct ServedDaemon {
  std::weak_ptr<Daemon> daemon;  // written before `serving` is set, read only after
  std::atomic<bool> serving{false};
};

asio::awaitable<void> tellServiceManager(std::shared_ptr<ServedDaemon> served) {
  const std::optional<std::chrono::microseconds> watchdog = serviceWatchdogEvery();
  const std::chrono::microseconds every = watchdog ? *watchdog : std::chrono::microseconds(std::chrono::seconds(15));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string told;
  for (;;) {
    if (watchdog) pingServiceWatchdog();
    if (served->serving.load()) {
      std::shared_ptr<Daemon> d = served->daemon.lock();
      if (!d) co_return;  // the daemon has ended; the process follows
      std::string headline = Headline(d->quietStatus());
      d.reset();
      if (headline != told) {
        reportServiceStatus(headline);
        told = std::move(headline);
      }
    }
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Under the service manager: ready once serving (systemd hears READY=1 from the daemon's
// onServing); a stop (under systemd, SIGTERM) ends the daemon, and during a system shutdown leaves
// DNS pointed here; a daemon that ends by itself is a failed service. The handler waits on the main thread; the daemon runs on the loop threads.
Error runAsService(std::optional<Config> cfg, std::function<void(Daemon&)> configure) {
  if (auto sink = openServiceLog(DataFolder())) setLogSink(sink);
  // A package (the Debian package, the Windows installer) starts the service without `voreld
  // install`, which is where browsers' own DNS-over-HTTPS is turned off by policy: an installed
  // agent that finds no record of that does it itself, before it starts, so that the browsers'
  // own resolvers never go around the filter. Once: the record says what was done, and
  // `voreld uninstall` undoes it.
  const std::string policies = BrowserPolicyRecordPath();
  if (!lastBrowserPolicyReport(policies)) applyBrowserPolicies(policies);

  asio::io_context io(kLoopThreads);
  auto work = asio::make_work_guard(io);
  OneShot stop;
  ServiceEvents events;
  Error result;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) events.control(systemShuttingDown() ? ServiceControl::kShutdown : ServiceControl::kStop);
  });
  // The daemon says when it serves; the service manager hears it with the headline of that moment.
  auto served = std::make_shared<ServedDaemon>();
  std::function<void(Daemon&)> hosted = [configure, served](Daemon& d) {
    if (configure) configure(d);
    served->daemon = d.weak_from_this();
    d.onServing = [served] {
      if (std::shared_ptr<Daemon> daemon = served->daemon.lock()) {
        reportServiceServing(Headline(daemon->quietStatus()));
        served->serving.store(true);
      }
    };
  };
  std::vector<std::thread> loop;
  ServiceBody body{
      .start =
          [&] {
            // An exception ending the daemon ends the service (a failure the service manager
            // restarts) instead of leaving a process that answers no DNS.
            spawnReporting(io.get_executor(), [&] { return RunDaemon(std::move(cfg), stop, hosted); }, [&](Error err) {
              result = std::move(err);
              events.daemonEnded();
            });
            // Pinging from the first turn of the loop: the watchdog counts from the start.
            asio::co_spawn(io, tellServiceManager(served), asio::detached);
            for (int i = 0; i < kLoopThreads; ++i) loop.emplace_back([&io] { io.run(); });
          },
      .stop =
          [&](int cause) {
            stopCause().store(cause == kServiceStopShutdown ? kStopCauseShutdown : kStopCausePlain);
            stop.release();
          },
      .waitEnded =
          [&] {
            while (!events.next().daemonEnded) {
            }
          },
  };
  Result<uint32_t> exitCode = hostService(kServiceName, events, body);
  signals.cancel();
  work.reset();
  io.stop();  // stragglers (answers still in flight to a closed listener) are not waited for
  for (std::thread& t : loop) t.join();
  if (!exitCode) return exitCode.error();
  if (*exitCode != 0) return result ? result : makeError("the agent stopped by itself");
  return Error();
}

}  // namespace

Error runVerb(const std::vector<std::string>& args) {
#ifdef __GLIBC__
  // One malloc arena for the whole agent, before its threads start. glibc gives each thread that
  // allocates an arena of its own, and each keeps its freed memory resident apart: with 8,000
  // names cached, RssAnon was 5.2 MB with the loop and engine threads' arenas (3 MB of it beside
  // the main heap's 1.3 MB) and 4.8 MB with one arena. The agent's threads seldom allocate at once
  // (a cache hit allocates nothing), so they do not queue on its lock.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  FlagSet flags("run");
  bool* service = flags.addBool("service", false, platformTexts().runServiceHelp);
  if (Error err = parseOnlyFlags(flags, args)) return err;
  // A save cut off by a kill or a power cut leaves its temporary file behind, with the new API key
  // in it; the configuration itself is whole either way (the rename never happened), and this run
  // starts from it.
  if (const std::string unfinished = Path() + ".tmp"; fileExists(unfinished) && !removeFile(unfinished)) {
    logf("[agent] removed {}, left by a save that never finished; the configuration saved before it stands",
         unfinished);
  }
  std::optional<Config> cfg;
  Result<Config> loaded = Load();
  if (loaded) {
    cfg = *loaded;
  } else if (!isNotExist(loaded.error())) {
    return loaded.error();
  }
  Result<std::function<void(Daemon&)>> configure = testSettings();
  if (!configure) return configure.error();
  if (*service) return runAsService(std::move(cfg), *configure);
  return runForeground(std::move(cfg), *configure);
}

}  // namespace vorel::voreld
