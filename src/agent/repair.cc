// Reconnect, as the status page and the tray offer it: point system DNS at the agent again at
// once and answer with the verdict read back, so the person sees at once whether it held.
#include "agent/daemon.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/text.h"
#include "status/agent_errors.h"

namespace vorel {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Error> Daemon::Repair(std::shared_ptr<OneShot> cancelled) {
  std::shared_ptr<Proxy> p = currentProxy();
  if (!p) co_return notPairedError();
  if (!p->Ready().released()) co_return listenerNotUpError();

  if (Error err = co_await runBlocking(gatedPointDNS())) {
    logf("[agent] repair: point DNS failed: {}", err);
    co_return err;
  }
  Result<bool> points = co_await runBlocking(checkDNS);
  if (!points) {
    logf("[agent] repair: re-pointed system DNS, but can't read it back ({}) — keeping the last drift verdict",
         points.error());
  } else if (*points) {
    if (drift_->exchange(false)) logLine("[agent] repair: system DNS points at the agent again");
  } else {
    logLine("[agent] repair: re-pointed system DNS and it was changed back at once — another program owns it");
    drift_->store(true);
  }

  if (!p->ResolverBypassed()) {
    p->KickProbe();
    co_return Error();
  }
  // Bypassed: the answer is only worth giving once a fresh probe has had its say.
  std::shared_ptr<OneShot> probed = p->KickProbeDone();
  if (!cancelled) cancelled = std::make_shared<OneShot>();
  asio::steady_timer timer(executor_, repairWait);
  auto which = co_await (probed->wait() || stop_.wait() || cancelled->wait() ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 3 && !probed->released()) {
    logf("[agent] repair: the OS-resolver probe had no answer within {} — answering with the verdict so far",
         formatDuration(repairWait));
  }
  co_return Error();
}

}  // namespace vorel
