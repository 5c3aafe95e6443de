/*
 * Returns system DNS to the network when the agent leaves, and while it runs watches that DNS
 * still points at it. Both coroutines keep slow adapter changes off the event loop: the hand-back
 * starts a thread that answers through a shared slot, and the monitor awaits runBlocking. The
 * monitor waits for `ready`, then `gate`, and looks at `stop` after each read before acting on the
 * result. Its verdict leaves through the shared drift flag.
 */
#include "agent/dns_guard.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/blocking.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "platform/dns_control.h"
#include "platform/elevation.h"

namespace vorel {

// Built on the first call and returned by reference, so a caller can assign replacements. No lock
// guards that: replace them only while nothing else uses them.
SystemDnsOps& systemDnsOps() {
  static SystemDnsOps ops{
      .referencesAgent = [] { return systemDnsControl().DNSReferencesAgent(); },
      .restore = [] { return systemDnsControl().RestoreDNS(); },
  };
  return ops;
}

asio::awaitable<void> handBackDNS() {
  SystemDnsOps& ops = systemDnsOps();
  Result<bool> listed = ops.referencesAgent();
  if (!listed) {
    logf("[agent] can't read system DNS on the way out ({}) — leaving it alone", listed.error());
    co_return;
  }
  if (!*listed) {
    logLine("[agent] system DNS does not list the agent — nothing to hand back");
    co_return;
  }
  // The result slot outlives this coroutine: a restore that overruns the limit still finishes.
  struct Slot {
    OneShot done;
    std::mutex mu;
    Error error;
  };
  auto slot = std::make_shared<Slot>();
  // The thread takes its own copy of `restore` and a share of the slot, so both outlast a
  // coroutine that returns first. It is detached because joining a hanging restore would hang the
  // stop too.
  std::thread([slot, restore = ops.restore] {
    Error err = restore();
    {
      std::lock_guard lock(slot->mu);
      slot->error = err;
    }
    // Released after the error is stored; the other way round, the coroutine could read an empty
    // error and log a failed restore as a success.
    slot->done.release();
  }).detach();
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, ops.handBackLimit);
  auto which = co_await (slot->done.wait() || timer.async_wait(asio::use_awaitable));
  if (which.index() == 1) {
    logf("[agent] handing system DNS back took longer than {} — giving up so the stop can finish",
         formatDuration(ops.handBackLimit));
    co_return;
  }
  Error err;
  {
    std::lock_guard lock(slot->mu);
    err = slot->error;
  }
  if (!err) {
    logLine("[agent] system DNS handed back to the network — this computer is no longer filtered");
  } else if (err.is(notElevatedError())) {
    logLine("[agent] not elevated — leaving system DNS alone");
  } else {
    logf("[agent] could not hand system DNS back ({}) — this machine may have no working DNS until voreld starts "
         "again or `voreld restore-dns` is run",
         err);
  }
}

asio::awaitable<void> driftMonitor(DriftWatch watch, OneShot& stop, OneShot& ready, OneShot& gate) {
  using namespace asio::experimental::awaitable_operators;
  co_await (stop.wait() || ready.wait());
  if (stop.released()) co_return;
  co_await (stop.wait() || gate.wait());
  if (stop.released()) co_return;

  std::atomic<bool>& drift = *watch.drift;
  // Counts the reads that found DNS elsewhere since the last good one. A failed read leaves it
  // alone, so miss, failed read, miss still counts two and is reported.
  int misses = 0;
  bool readFailureLogged = false;
  auto executor = co_await asio::this_coro::executor;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    Result<bool> points = co_await runBlocking(watch.pointsAtAgent);
    if (stop.released()) co_return;  // a hand-back may be under way: change nothing now
    if (!points) {
      if (!readFailureLogged) {
        logf("[agent] can't read system DNS ({}) — keeping the last drift verdict", points.error());
        readFailureLogged = true;
      }
    } else if (*points) {
      if (drift.load()) logLine("[agent] system DNS points at the agent again");
      drift.store(false);
      misses = 0;
      readFailureLogged = false;
    } else {
      readFailureLogged = false;
      bool report = misses > 0;
      ++misses;
      if (!report) {
        // One re-point per episode: a change that undoes it is then reported, not fought.
        Error err = co_await runBlocking(watch.repoint);
        if (!err) {
          logLine("[agent] DNS drifted — re-asserted 127.0.0.1");
        } else {
          logf("[agent] DNS drifted and re-assert failed ({})", err);
          report = true;
        }
      }
      // `exchange` gives the old value, so the warning is logged when the flag turns true and not
      // again while it stays set.
      if (report && !drift.exchange(true)) {
        logLine("[agent] system DNS no longer points at the agent — status page now shows NOT PROTECTED, and the "
                "sentinel heartbeat stops so the server-side dark-device sweep can see this machine go quiet");
      }
    }
    // Missed ticks are not made up: the next check is a whole interval after the one due.
    const auto now = std::chrono::steady_clock::now();
    // With a 60 s interval and a check due at 0: if it ends at 5, the next is due at 60; if it
    // ends at 150, 60 has passed and the next is due at 210. A request at 20 sets `next` to 20,
    // which makes 80 the next due time.
    next += watch.every;
    if (next <= now) next = now + watch.every;
    asio::steady_timer timer(executor, next);
    if (watch.checkNow) {
      auto wake = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            watch.checkNow->async_receive(asio::as_tuple(asio::use_awaitable)) || stop.wait());
      // A requested check restarts the interval from now.
      if (wake.index() == 1) next = std::chrono::steady_clock::now();
    } else {
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
    }
    if (stop.released()) co_return;
  }
}

}  // namespace vorel
