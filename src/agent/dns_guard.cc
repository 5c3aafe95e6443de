#include "agent/dns_guard.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "platform/dns_control.h"
#include "platform/elevation.h"

namespace vorel {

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
  std::thread([slot, restore = ops.restore] {
    Error err = restore();
    {
      std::lock_guard lock(slot->mu);
      slot->error = err;
    }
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

}  // namespace vorel
