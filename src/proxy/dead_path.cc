// The Proxy's watch on the path to the service, beside the health loop's steady checks: no lookup
// waits on a dead path. Each DoH exchange runs on a task of its own, listed among the exchanges in
// flight; one timer for all of them (running only while some are out) finds those still waiting
// past the stall threshold (PathTimes), and for such a stall one early check goes out at once, the
// sentinel over a new connection with short limits. A timer and a race of two waits for each
// exchange cost every query; the shared timer costs a wake per threshold while queries are out. Its failure means the path is dead: fail-open
// turns on, every query still waiting gives up on its exchange and is answered through the
// bootstrap resolvers, and recovery checks run every few seconds until the service answers again.
// Its success means the service is alive but slow: the queries keep waiting (their exchanges keep
// the client's full limit), and no second check is made for the same stall.
//
// The exchanges are left to finish on their own (an exchange of the HTTP client cannot be
// cancelled); their tasks hold the proxy until then, at most the client's limit.
#include <list>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "dns/build.h"
#include "proxy/proxy.h"

namespace vorel {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

}  // namespace

// One exchange in flight. Its query waits on `done`, released by the answer or, once the exchange
// has stalled on a path found dead, by the proxy giving up on it (`gaveUp`); `answered` says the
// answer is there to read.
struct Proxy::Exchange {
  SteadyClock::time_point started;
  std::optional<Result<std::vector<uint8_t>>> answer;
  std::atomic<bool> answered{false};
  std::atomic<bool> gaveUp{false};
  OneShot done;
  // Under flightMu_:
  bool stalled = false;
  std::list<std::shared_ptr<Exchange>>::iterator at;
};

asio::awaitable<void> Proxy::runExchange(std::shared_ptr<Proxy> self, std::shared_ptr<Exchange> exchange,
                                         std::string body, uint16_t id) {
  // Released however this task ends. Destroyed unfinished (its loop shutting down with the exchange
  // out), it still lets the query's wait go: the query's frame holds the exchange whose signal
  // holds that frame, and nothing else would ever free the two.
  struct ReleaseAtEnd {
    Exchange& e;
    ~ReleaseAtEnd() { e.done.release(); }
  } releaseAtEnd{*exchange};
  exchange->answer.emplace(co_await self->exchangeDoH(std::move(body), id, nullptr));
  exchange->answered.store(true);
}

std::chrono::milliseconds Proxy::stallThreshold() const { return milliseconds(stallThresholdMs_.load()); }

void Proxy::recordRoundTrip(milliseconds took) {
  std::lock_guard lock(pathMu_);
  pathTimes_.record(took);
  stallThresholdMs_.store(pathTimes_.stallThreshold().count());
}

void Proxy::resetPathTimesLocked() {
  pathTimes_.clear();
  stallThresholdMs_.store(pathTimes_.stallThreshold().count());
}

// Under flightMu_: the timer fires when the oldest exchange not yet seen stalled reaches the
// threshold, if it is not already set to fire sooner.
void Proxy::watchStallsLocked() {
  const milliseconds threshold = stallThreshold();
  for (const auto& e : flights_) {
    if (e->stalled) continue;
    const auto due = e->started + threshold;
    if (stallTimerAt_ && *stallTimerAt_ <= due) return;
    stallTimerAt_ = due;
    stallTimer_.expires_at(due);
    stallTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sweepStalls();
    });
    return;
  }
}

void Proxy::sweepStalls() {
  const milliseconds threshold = stallThreshold();
  std::vector<std::shared_ptr<Exchange>> stalled;
  {
    std::lock_guard lock(flightMu_);
    stallTimerAt_.reset();
    const auto now = SteadyClock::now();
    for (const auto& e : flights_) {
      if (e->stalled) continue;
      if (e->started + threshold > now) break;  // listed in the order they started
      e->stalled = true;
      stalled.push_back(e);
    }
    watchStallsLocked();
  }
  for (const auto& e : stalled) {
    std::shared_ptr<OneShot> dead = noteStall(e->started, threshold);
    if (dead->released()) giveUp(*e);
  }
}

void Proxy::giveUp(Exchange& e) {
  if (e.gaveUp.exchange(true)) return;
  e.done.release();
}

void Proxy::giveUpStalled() {
  std::vector<std::shared_ptr<Exchange>> stalled;
  {
    std::lock_guard lock(flightMu_);
    for (const auto& e : flights_) {
      if (e->stalled) stalled.push_back(e);
    }
  }
  for (const auto& e : stalled) giveUp(*e);
}

asio::awaitable<Result<std::vector<uint8_t>>> Proxy::forwardWatched(const dns::Message& query) {
  auto exchange = std::make_shared<Exchange>();
  exchange->started = SteadyClock::now();
  {
    std::lock_guard lock(flightMu_);
    exchange->at = flights_.insert(flights_.end(), exchange);
    if (!stallTimerAt_) watchStallsLocked();
  }
  asio::co_spawn(executor_, runExchange(shared_from_this(), exchange, std::string(query.wire().begin(), query.wire().end()),
                                        query.id()),
                 asio::detached);
  co_await exchange->done.wait();
  {
    std::lock_guard lock(flightMu_);
    flights_.erase(exchange->at);
    // The timer is left to fire while others are out; with none out it would only wake the loop.
    if (flights_.empty() && stallTimerAt_) {
      stallTimerAt_.reset();
      stallTimer_.cancel();
    }
  }
  if (!exchange->answered.load()) {
    co_return errorf("the path to the service is dead (no answer after {})", formatDuration(since(exchange->started)));
  }
  Result<std::vector<uint8_t>> answer = std::move(*exchange->answer);
  if (answer) recordRoundTrip(since(exchange->started));
  co_return answer;
}

std::shared_ptr<OneShot> Proxy::noteStall(SteadyClock::time_point started, milliseconds waited) {
  std::shared_ptr<OneShot> dead;
  {
    std::lock_guard lock(pathMu_);
    dead = deadPath_;
    // One check per stall: none while one is out, none for an exchange sent before a check that
    // found the service alive, none once failing open (the recovery checks take over), none
    // while paused or while lookups bypass the agent (no heartbeat goes out then).
    if (failOpen_.load() || checking_ || started < checkedAlive_ || !healthStop_ || healthStop_->released() ||
        paused_.load() || resolverBypassed_.load()) {
      return dead;
    }
    checking_ = true;
  }
  // Spawned outside the lock: co_spawn may run the task at once, and the task takes it.
  asio::co_spawn(executor_, [self = shared_from_this(), waited] { return self->earlyCheck(waited); }, asio::detached);
  return dead;
}

asio::awaitable<Proxy::PathCheck> Proxy::checkPath(PathTimes::CheckLimits limits) {
  PathCheck out;
  const auto began = SteadyClock::now();
  Result<std::vector<uint8_t>> query = dns::buildQuery(cfg_.SentinelName(), dns::type::kA);
  if (!query) {
    out.failure = query.error().text();
    co_return out;
  }
  const uint16_t id = query->size() >= 2 ? static_cast<uint16_t>((*query)[0] << 8 | (*query)[1]) : 0;
  Result<std::vector<uint8_t>> answer =
      co_await exchangeDoH(std::string(query->begin(), query->end()), id, &limits);
  out.took = since(began);
  if (!answer) {
    Error shown = answer.error();
    if (const auto* http = shown.as<net::HttpError>()) shown = http->cause();
    out.failure = shown.text();
    co_return out;
  }
  auto m = dns::Message::parse(*answer);
  if (m) {
    for (const dns::Record& r : m->answers()) {
      auto a = m->ipv4(r);
      if (a && dns::formatIpv4(*a) == "192.0.2.42") out.ok = true;
    }
  }
  if (!out.ok) out.failure = "the answer is not the sentinel's";
  co_return out;
}

asio::awaitable<void> Proxy::earlyCheck(milliseconds waited) {
  PathTimes::CheckLimits limits;
  {
    std::lock_guard lock(pathMu_);
    limits = pathTimes_.earlyCheckLimits();
  }
  const auto began = SteadyClock::now();
  PathCheck check = co_await checkPath(limits);
  HealthVerdict::Change change;
  {
    std::lock_guard lock(pathMu_);
    checking_ = false;
    if (check.ok) checkedAlive_ = began;
    change = verdict_.recordEarly(check.ok);
    applyChangeLocked(change);
  }
  if (change == HealthVerdict::Change::kFailOpenOn) {
    giveUpStalled();
    logf("[proxy] Vorel unreachable — FAIL OPEN: a DoH exchange waited {} and an early check over a new connection "
         "failed after {} ({}); queries now go to {} unfiltered, checking again every {}",
         formatDuration(waited), formatDuration(check.took), check.failure,
         formatList(cfg_.BootstrapResolvers.value_or(std::vector<std::string>{})), formatDuration(recoveryEvery));
    startRecovery();
  } else if (check.ok) {
    logf("[proxy] Vorel slow but answering: a DoH exchange waited {} and an early check over a new connection "
         "answered in {} — still filtering",
         formatDuration(waited), formatDuration(check.took));
  }
}

void Proxy::applyChangeLocked(HealthVerdict::Change change) {
  if (change == HealthVerdict::Change::kFailOpenOn) {
    failOpen_.store(true);
    deadPath_->release();
  } else if (change == HealthVerdict::Change::kFailOpenOff) {
    failOpen_.store(false);
    recovering_ = false;
    deadPath_ = std::make_shared<OneShot>();
    // The path that comes back may be another one (a captive portal let go, a new network):
    // what the old one needed says nothing of it.
    resetPathTimesLocked();
    checkedAlive_ = {};
  }
}

void Proxy::startRecovery() {
  std::shared_ptr<OneShot> stop;
  uint64_t run = 0;
  {
    std::lock_guard lock(pathMu_);
    if (recovering_ || !failOpen_.load() || !healthStop_ || healthStop_->released()) return;
    recovering_ = true;
    run = ++recoveryRun_;
    stop = healthStop_;
  }
  asio::co_spawn(executor_, [self = shared_from_this(), stop, run] { return self->recoveryLoop(stop, run); },
                 asio::detached);
}

asio::awaitable<void> Proxy::recoveryLoop(std::shared_ptr<OneShot> stop, uint64_t run) {
  const auto began = SteadyClock::now();
  for (;;) {
    const milliseconds every = since(began) < recoveryBackoffAfter ? recoveryEvery : recoveryEveryLater;
    {
      asio::steady_timer timer(executor_, every);
      auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await (std::move(waited) || stop->wait());
    }
    {
      std::lock_guard lock(pathMu_);
      // Ended by the stop, or by a resume (the health loop's, perhaps), after which another run may
      // have begun for a later outage: that one is left alone.
      if (run != recoveryRun_) co_return;
      if (stop->released() || !failOpen_.load()) {
        recovering_ = false;
        co_return;
      }
    }
    // Paused, or lookups bypassing the agent: no sentinel goes out, and the verdict stays.
    if (paused_.load() || resolverBypassed_.load()) continue;
    PathTimes::CheckLimits limits;
    {
      std::lock_guard lock(pathMu_);
      limits = pathTimes_.recoveryLimits();
    }
    PathCheck check = co_await checkPath(limits);
    HealthVerdict::Change change;
    {
      std::lock_guard lock(pathMu_);
      change = verdict_.recordRecovery(check.ok);
      applyChangeLocked(change);
    }
    if (change == HealthVerdict::Change::kFailOpenOff) {
      logf("[proxy] Vorel reachable again — filtering RESUMED (a recovery check over a new connection answered in {})",
           formatDuration(check.took));
      co_return;
    }
  }
}

}  // namespace vorel
