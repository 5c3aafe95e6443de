#include "run.h"

#include <signal.h>

#include <thread>

#include "agent/daemon.h"
#include "agent/service_log.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/spawn.h"
#include "platform/service_handler.h"
#include "platform/service_host.h"
#include "platform/service_registration.h"

namespace vorel::voreld {
namespace {

using namespace asio::experimental::awaitable_operators;

// One event loop for all of the agent's network work, turned by the main thread and one more:
// query handling, the HTTP client's completions and the daemon's tasks. Blocking work (the HTTP
// engine, DNS hand-back) has threads of its own.
constexpr int kLoopThreads = 2;

Error runLoop(asio::io_context& io, Error& result, bool& done) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < kLoopThreads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& h : helpers) h.join();
  if (!done) return makeError("the agent's event loop ended early");
  return result;
}

// In the foreground an interrupt or termination signal asks the daemon to stop.
Error runForeground(std::optional<Config> cfg) {
  asio::io_context io(kLoopThreads);
  OneShot stop;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop.release();
  });
  Error result;
  bool done = false;
  spawnReporting(io.get_executor(), [&] { return RunDaemon(std::move(cfg), stop); }, [&](Error err) {
    result = std::move(err);
    done = true;
    signals.cancel();
    io.stop();  // stragglers (answers still in flight to a closed listener) are not waited for
  });
  return runLoop(io, result, done);
}

// Under the service manager: ready once running; a stop (under systemd, SIGTERM) ends the daemon,
// and during a system shutdown leaves DNS pointed here; a daemon that ends by itself is a failed
// service. The handler waits on the main thread; the daemon runs on the loop threads.
Error runAsService(std::optional<Config> cfg) {
  if (auto sink = openServiceLog(DataFolder())) setLogSink(sink);

  asio::io_context io(kLoopThreads);
  auto work = asio::make_work_guard(io);
  OneShot stop;
  ServiceEvents events;
  Error result;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) events.control(systemShuttingDown() ? ServiceControl::kShutdown : ServiceControl::kStop);
  });
  std::vector<std::thread> loop;
  ServiceBody body{
      .start =
          [&] {
            // An exception ending the daemon ends the service (a failure the service manager
            // restarts) instead of leaving a process that answers no DNS.
            spawnReporting(io.get_executor(), [&] { return RunDaemon(std::move(cfg), stop); }, [&](Error err) {
              result = std::move(err);
              events.daemonEnded();
            });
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
  FlagSet flags("run");
  bool* service = flags.addBool("service", false, "run under the Windows service manager");
  parseOrExit(flags, args);
  std::optional<Config> cfg;
  Result<Config> loaded = Load();
  if (loaded) {
    cfg = *loaded;
  } else if (!isNotExist(loaded.error())) {
    return loaded.error();
  }
  if (*service) return runAsService(std::move(cfg));
  return runForeground(std::move(cfg));
}

}  // namespace vorel::voreld
