#include "run.h"

#include <signal.h>

#include <thread>

#include "agent/daemon.h"
#include "agent/service_log.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "platform/service_host.h"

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
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await RunDaemon(std::move(cfg), stop);
    done = true;
    signals.cancel();
    io.stop();  // stragglers (answers still in flight to a closed listener) are not waited for
  }, asio::detached);
  return runLoop(io, result, done);
}

// Under systemd (Type=notify): ready once running; SIGTERM stops, and a stop during a system
// shutdown leaves DNS pointed here; a daemon that ends by itself is a failed service.
Error runAsService(std::optional<Config> cfg) {
  if (Error err = checkStartedByServiceManager()) return err;
  std::string dataFolder = dirName(Path());
  if (auto sink = openServiceLog(dataFolder)) setLogSink(sink);

  asio::io_context io(kLoopThreads);
  OneShot stop;
  OneShot daemonEnded;
  Error result;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await RunDaemon(std::move(cfg), stop);
    done = true;
    daemonEnded.release();
  }, asio::detached);
  notifyServiceManager("READY=1");

  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool endedByItself = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto which = co_await (daemonEnded.wait() ||
                           signals.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 0) {
      endedByItself = true;
    } else {
      stopCause().store(systemShuttingDown() ? kStopCauseShutdown : kStopCausePlain);
      notifyServiceManager("STOPPING=1");
      stop.release();
      co_await daemonEnded.wait();
    }
    io.stop();
  }, asio::detached);
  Error err = runLoop(io, result, done);
  if (endedByItself) return err ? err : makeError("the agent stopped by itself");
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
