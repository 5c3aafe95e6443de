// Pausing and partner reports. An untimed pause is local (the proxy sends everything to the
// bootstrap resolvers) and is reported to the service, retried every minute until delivered, across
// restarts through the paused marker. A timed pause is held by the service, and asking for it is
// the report. Also the service-side state the status record shows: whether timed pauses are
// offered and until when one runs, and the account's 7-day blocked count.
#include <utility>

#include "agent/daemon.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "status/agent_errors.h"

namespace vorel {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<PauseOutcome> Daemon::Pause(int minutes) {
  // Unpaired, every pause is refused as such, also one with minutes that would otherwise be
  // refused as "timed pause not available" after the failed refresh below.
  if (!currentProxy()) co_return PauseOutcome{.error = notPairedError()};
  bool offered, neverRefreshed;
  {
    std::lock_guard lock(tp_.mu);
    offered = tp_.offered;
    neverRefreshed = tp_.statusAt == WallTime{};
  }
  bool timed = offered;
  // Right after start the service has not said yet whether it offers timed pauses: ask, rather
  // than fall back to a local pause that the service would have held for us.
  if (!offered && neverRefreshed) {
    Error err = co_await refreshServerStatus();
    if (!err) timed = TimedPauseOffered();
  }
  if (timed) co_return co_await PauseFor(minutes);
  if (minutes != 0) co_return PauseOutcome{.error = timedPauseUnavailableError()};
  Result<bool> reported = co_await SetPaused(true);
  if (!reported) co_return PauseOutcome{.error = reported.error()};
  co_return PauseOutcome{.paused = true, .reported = *reported};
}

asio::awaitable<Result<bool>> Daemon::SetPaused(bool paused) {
  std::shared_ptr<Proxy> p;
  std::shared_ptr<ServerClient> sc;
  std::vector<std::string> bootstrap;
  {
    std::lock_guard lock(mu_);
    p = proxy_;
    sc = sc_;
    if (cfg_) bootstrap = cfg_->BootstrapResolvers.value_or(std::vector<std::string>{});
  }
  if (!p || !sc) co_return notPairedError();

  if (!paused) {
    bool wasPaused;
    {
      std::lock_guard lock(markerMu_);
      pauseUnreported_.store(false);
      wasPaused = p->changePaused(false);
      if (wasPaused) clearPausedMarker(pausedPath);
    }
    if (wasPaused) {
      logLine("[agent] RESUMED by the user");
      if (Error err = co_await sc->ReportState(true)) {
        logf("[agent] resume report failed (server logs it only; nothing lost): {}", err);
      }
    }
    co_return true;
  }

  {
    std::lock_guard lock(markerMu_);
    // A second pause sends nothing new: it answers whether the first one got through.
    if (!p->changePaused(true)) co_return !pauseUnreported_.load();
    writePausedMarker(pausedPath, kPausedUnreported);
  }
  logf("[agent] PAUSED by the user — queries now go to {} unfiltered", formatList(bootstrap));
  Error err = co_await sc->ReportState(false);
  std::lock_guard lock(markerMu_);
  // A resume that came while the report was out has removed the marker and owes nothing: neither
  // the marker nor the debt may come back.
  if (!p->Paused()) co_return true;
  if (err) {
    pauseUnreported_.store(true);
    logf("[agent] pause report failed (retrying every minute): {}", err);
    co_return false;
  }
  writePausedMarker(pausedPath, kPausedReported);
  co_return true;
}

asio::awaitable<void> Daemon::reportLoop() {
  while (co_await sleepUnlessStopped(reportEvery)) {
    if (!pauseUnreported_.load()) continue;
    std::shared_ptr<Proxy> p;
    std::shared_ptr<ServerClient> sc;
    {
      std::lock_guard lock(mu_);
      p = proxy_;
      sc = sc_;
    }
    if (!p || !sc || !p->Paused()) {
      pauseUnreported_.store(false);  // nothing is owed any more
      continue;
    }
    if (co_await sc->ReportState(false)) continue;  // the next tick tries again, without a log line
    std::lock_guard lock(markerMu_);
    if (!p->Paused() || !pauseUnreported_.load()) continue;  // resumed meanwhile
    pauseUnreported_.store(false);
    writePausedMarker(pausedPath, kPausedReported);
    logLine("[agent] pause report delivered");
  }
}

asio::awaitable<PauseOutcome> Daemon::PauseFor(int minutes) {
  std::shared_ptr<Proxy> p;
  std::shared_ptr<ServerClient> sc;
  {
    std::lock_guard lock(mu_);
    p = proxy_;
    sc = sc_;
  }
  if (!p || !sc) co_return PauseOutcome{.error = notPairedError()};

  int64_t now = clock->unixSeconds();
  {
    std::lock_guard lock(tp_.mu);
    if (minutes == 0) minutes = tp_.lastMinutes != 0 ? tp_.lastMinutes : 15;
    if (minutes != 15 && minutes != 60) co_return PauseOutcome{.error = badPauseLengthError()};
    if (tp_.serverUntil > now) co_return PauseOutcome{.paused = true, .reported = true, .until = tp_.serverUntil};
    tp_.lastMinutes = minutes;
    savePausePrefsLocked();
  }

  ServerClient::TimedPauseAnswer answer = co_await sc->StartTimedPause(minutes, tzName());
  if (!answer.error && answer.status == 502) {
    // A gateway may have lost the answer of a pause the service did start: its status decides.
    Error err = co_await refreshServerStatus();
    TimedView view = timedView(clock->unixSeconds());
    if (!err && view.until > 0) co_return PauseOutcome{.paused = true, .reported = true, .until = view.until};
    answer.error = makeError("HTTP 502, and /status shows no pause");
  }
  if (answer.error) {
    logf("[agent] timed pause: no answer from Vorel ({}); nothing paused", answer.error);
    kickStatus();
    co_return PauseOutcome{.error = noConnectionError()};
  }
  now = clock->unixSeconds();
  if ((answer.status == 200 || answer.status == 409) && answer.pauseUntil > now) {
    setServerPause(answer.pauseUntil);
    kickStatus();
    logf("[agent] timed pause: Vorel answers this computer unfiltered until {}",
         formatClockTime(WallTime(std::chrono::seconds(answer.pauseUntil))));
    co_return PauseOutcome{.paused = true, .reported = true, .until = answer.pauseUntil};
  }
  if (answer.status == 403) {
    {
      std::lock_guard lock(tp_.mu);
      tp_.offered = false;
      savePausePrefsLocked();
    }
    kickStatus();
    co_return PauseOutcome{.error = timedPauseUnavailableError()};
  }
  logf("[agent] timed pause refused: HTTP {} {}", answer.status, answer.reason);
  kickStatus();
  co_return PauseOutcome{.error = pauseRefusedError()};
}

void Daemon::setServerPause(int64_t end) {
  {
    std::lock_guard lock(tp_.mu);
    tp_.serverUntil = end;
    ++tp_.pausesRecorded;
  }
  // Answers filtered before the pause must not be served from the cache during it.
  if (std::shared_ptr<Proxy> p = currentProxy()) p->clearCache();
}

void Daemon::clearServerPause() {
  std::lock_guard lock(tp_.mu);
  tp_.serverUntil = 0;
}

void Daemon::kickStatus() { kick_.try_send(boost::system::error_code{}); }

asio::awaitable<PauseOutcome> Daemon::Resume() {
  int64_t until;
  {
    std::lock_guard lock(tp_.mu);
    until = tp_.serverUntil;
  }
  if (until <= clock->unixSeconds()) {
    Result<bool> reported = co_await SetPaused(false);
    if (!reported) co_return PauseOutcome{.error = reported.error()};
    co_return PauseOutcome{.paused = false, .reported = *reported};
  }
  // A timed pause runs; an untimed one in force beside it is left for a second resume.
  std::shared_ptr<ServerClient> sc = currentClient();
  if (!sc) co_return PauseOutcome{.error = notPairedError()};
  if (Error err = co_await sc->ReportState(true)) {
    logf("[agent] turn back on: {}", err);
    co_return PauseOutcome{.paused = true, .reported = false, .error = resumeFailedError()};
  }
  clearServerPause();
  kickStatus();
  logLine("[agent] timed pause ended early by the user");
  co_return PauseOutcome{.paused = false, .reported = true};
}

asio::awaitable<Error> Daemon::refreshServerStatus() {
  std::shared_ptr<ServerClient> sc = currentClient();
  if (!sc) co_return notPairedError();
  uint64_t recordedBefore;
  {
    std::lock_guard lock(tp_.mu);
    recordedBefore = tp_.pausesRecorded;
  }
  ServerClient::PauseStatusAnswer answer = co_await sc->PauseStatus();
  if (answer.error) co_return answer.error;
  const int64_t now = clock->unixSeconds();
  std::lock_guard lock(tp_.mu);
  if (answer.timedPause != tp_.offered) {
    tp_.offered = answer.timedPause;
    savePausePrefsLocked();
  }
  tp_.statusAt = clock->wall();
  if (answer.pauseUntil > now) {
    tp_.serverUntil = answer.pauseUntil;
  } else if (tp_.pausesRecorded == recordedBefore) {
    // Unless this agent recorded a pause while the question was out: that one is newer than the
    // answer, whatever the wall clock did meanwhile.
    tp_.serverUntil = 0;
  }
  co_return Error();
}

asio::awaitable<void> Daemon::statusLoop() {
  for (;;) {
    co_await refreshServerStatus();  // errors wait for the next tick
    asio::steady_timer timer(executor_, statusEvery);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              kick_.async_receive(asio::as_tuple(asio::use_awaitable)) || stop_.wait());
    if (stop_.released()) co_return;
  }
}

Daemon::TimedView Daemon::timedView(int64_t nowUnix) {
  std::lock_guard lock(tp_.mu);
  return TimedView{.offered = tp_.offered, .until = tp_.serverUntil > nowUnix ? tp_.serverUntil : 0};
}

bool Daemon::TimedPauseOffered() {
  std::lock_guard lock(tp_.mu);
  return tp_.offered;
}

void Daemon::loadPausePrefs() {
  PausePrefs prefs = vorel::loadPausePrefs(prefsPath());
  std::lock_guard lock(tp_.mu);
  tp_.offered = prefs.Offered;
  if (prefs.Minutes == 15 || prefs.Minutes == 60) tp_.lastMinutes = prefs.Minutes;
}

void Daemon::savePausePrefsLocked() {
  const std::string bytes = encodePausePrefs(PausePrefs{.Minutes = tp_.lastMinutes, .Offered = tp_.offered});
  if (Error err = writeFileAtomic(prefsPath(), bytes, kFileMode)) logf("[agent] pause prefs not saved: {}", err);
}

void Daemon::dropLeftoverOwed() {
  const std::string owed = leftoverOwedPath();
  if (fileExists(owed) && !removeFile(owed)) {
    logLine("[agent] removed a leftover offline-pause record; filtering as normal");
  }
}

void Daemon::resetBlockedCount() {
  std::lock_guard lock(bcMu_);
  bcVal_ = 0;
  bcKnown_ = false;
  bcErr_ = Error();
  bcAt_.reset();
  bcInFlight_ = false;
  ++bcGeneration_;
}

Daemon::BlockedCount Daemon::blockedTotal(std::shared_ptr<ServerClient> sc, uint64_t generation) {
  BlockedCount out;
  bool start = false;
  {
    std::lock_guard lock(bcMu_);
    if (generation != bcGeneration_) return out;  // read across a re-pairing: nothing to show yet
    out = BlockedCount{.value = bcVal_, .known = bcKnown_, .error = bcErr_};
    if (sc && !bcInFlight_ && (!bcAt_ || clock->steady() - *bcAt_ >= bcTTL)) {
      bcInFlight_ = true;
      start = true;
    }
  }
  if (start) {
    auto self = shared_from_this();
    asio::co_spawn(executor_, [self, sc, generation]() { return self->refreshBlockedTotal(sc, generation); },
                   asio::detached);
  }
  return out;
}

asio::awaitable<void> Daemon::refreshBlockedTotal(std::shared_ptr<ServerClient> sc, uint64_t generation) {
  Result<int64_t> count = co_await sc->BlockedTotal7d();
  std::lock_guard lock(bcMu_);
  // The answer about an identity that a re-pairing replaced must not land in the new one's cache.
  if (generation != bcGeneration_) co_return;
  if (count) {
    bcVal_ = *count;
    bcKnown_ = true;
    bcErr_ = Error();
  } else if (count.error().is(deviceGoneError())) {
    bcVal_ = 0;
    bcKnown_ = false;
    bcErr_ = count.error();
  }
  bcAt_ = clock->steady();
  bcInFlight_ = false;
}

}  // namespace vorel
