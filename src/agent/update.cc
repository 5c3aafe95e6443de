// Update checks: the Daemon's check loop, its schedule and its transport (the manifest and the
// offer it makes are read in update_manifest.cc).
#include "agent/update.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "agent/daemon.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "net/bootstrap.h"

namespace vorel {

using namespace asio::experimental::awaitable_operators;

namespace {

// More failures than this change nothing: the delay reached its cap long before.
constexpr int kMaxCountedFailures = 8;

// Uniform in [0, below) from a generator seeded once from the system's random source. Nothing
// secret rides on it: it only spreads the checks of many computers apart.
std::chrono::milliseconds uniformExtra(std::chrono::milliseconds below) {
  static std::mutex mu;
  static std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    if (randomBytes(&seed, sizeof seed)) {
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, below.count() - 1)(generator));
}

}  // namespace

std::chrono::milliseconds failedCheckDelay(const UpdateTiming& timing, int earlierFailures) {
  const int doublings = std::clamp(earlierFailures, 0, kMaxCountedFailures);
  return std::min(timing.retry * (int64_t{1} << doublings), timing.retryCap);
}

std::string runningVersion() { return build::kVersion[0] ? build::kVersion : kDevVersion; }

net::HttpSettings updateHttpSettings() {
  net::HttpSettings settings;
  settings.totalLimit = std::chrono::seconds(20);
  return settings;
}

std::shared_ptr<net::HttpClient> updateTransport(const std::vector<std::string>& bootstrapResolvers) {
  return net::bootstrapTransport(bootstrapResolvers, updateHttpSettings());
}

std::string Daemon::UpdateAvailable() {
  std::shared_ptr<const UpdateOffer> offer = currentOffer();
  return offer ? offer->Version : std::string();
}

std::shared_ptr<const UpdateOffer> Daemon::currentOffer() {
  std::lock_guard lock(offerMu_);
  return offer_;
}

asio::awaitable<void> Daemon::waitBeforeCheck(std::chrono::milliseconds delay) {
  if (updateWait) {
    asio::awaitable<void> wait = updateWait(delay);
    co_await std::move(wait);
    co_return;
  }
  asio::steady_timer timer(executor_, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Daemon::runUpdateChecks(OneShot& stop) {
  // A developer's build has no release to compare with.
  if (version == kDevVersion) co_return;
  auto self = shared_from_this();
  const UpdateTiming timing = updateTiming;
  auto extra = [this](std::chrono::milliseconds below) {
    return below.count() > 0 ? (updateExtra ? updateExtra(below) : uniformExtra(below)) : std::chrono::milliseconds(0);
  };
  struct Outcome {
    std::atomic<bool> ok{false};
    OneShot done;
  };
  std::chrono::milliseconds delay = timing.first + extra(timing.firstExtra);
  int failures = 0;
  for (;;) {
    asio::awaitable<void> waited = waitBeforeCheck(delay);
    asio::awaitable<void> stopped = stop.wait();
    co_await (std::move(waited) || std::move(stopped));
    if (stop.released()) co_return;

    // The check is a task of its own: an exchange in flight cannot be cancelled, and a stop does
    // not wait for it (the exchange's own time limit ends it).
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(executor_, [self]() { return self->checkForUpdate(); },
                   [outcome](std::exception_ptr thrown, bool ok) {
                     outcome->ok.store(!thrown && ok);
                     outcome->done.release();
                   });
    asio::awaitable<void> checked = outcome->done.wait();
    asio::awaitable<void> stoppedDuringCheck = stop.wait();
    co_await (std::move(checked) || std::move(stoppedDuringCheck));
    if (stop.released()) co_return;

    if (outcome->ok.load()) {
      failures = 0;
      delay = timing.every + extra(timing.everyExtra);
    } else {
      const std::chrono::milliseconds base = failedCheckDelay(timing, failures);
      delay = base + extra(base / 2);
      failures = std::min(failures + 1, kMaxCountedFailures);
    }
  }
}

asio::awaitable<bool> Daemon::checkForUpdate() {
  std::optional<std::vector<std::string>> resolvers;
  {
    std::lock_guard lock(mu_);
    if (cfg_) resolvers = cfg_->BootstrapResolvers.value_or(std::vector<std::string>{});
  }
  // Unpaired there are no bootstrap resolvers to find the package host with; nothing failed.
  if (!resolvers) co_return true;
  Result<UpdateManifest> manifest = co_await fetchUpdateManifest(std::move(*resolvers));
  if (!manifest) {
    logf("[agent] update check failed (retrying sooner): {}", manifest.error());
    co_return false;
  }
  auto offer = std::make_shared<const UpdateOffer>(updateOffer(*manifest, kInstallerPlatform, version));
  std::string previous;
  {
    std::lock_guard lock(offerMu_);
    if (offer_) previous = offer_->Version;
    offer_ = offer;  // an empty offer withdraws the last one
  }
  if (!offer->Version.empty() && offer->Version != previous) {
    logf("[agent] version {} is available (running {}) — nothing was downloaded", offer->Version, version);
  }
  co_return true;
}

asio::awaitable<Result<UpdateManifest>> Daemon::fetchUpdateManifest(std::vector<std::string> bootstrapResolvers) {
  std::shared_ptr<net::HttpClient> http = newUpdateTransport(bootstrapResolvers);
  net::HttpRequest request;
  request.url = updateBase + "/latest.json";
  request.maxBody = kUpdateManifestLimit;
  request.maxErrorBody = 0;  // only the status of a refusal is read
  Result<net::HttpResponse> response = co_await http->send(std::move(request));
  if (!response) co_return response.error();
  if (response->status != 200) co_return makeTypedError<UpdateStatusError>(response->status);
  if (response->truncated) co_return errorf("update manifest: longer than {} bytes", kUpdateManifestLimit);
  co_return decodeUpdateManifest(response->body);
}

}  // namespace vorel
