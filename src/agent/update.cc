// Update checks: the versions and installer addresses, the manifest, and the Daemon's check loop.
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

constexpr size_t kMaxVersionLength = 32;
constexpr size_t kMaxComponentDigits = 9;  // so that every component fits in 32 bits as well
constexpr size_t kMaxInstallerURLLength = 2048;
constexpr size_t kSha256HexLength = 64;
// More failures than this change nothing: the delay reached its cap long before.
constexpr int kMaxCountedFailures = 8;

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Characters an installer's path may hold: unreserved ones and the separator. Everything else,
// percent escapes included, is refused rather than interpreted.
bool installerPathChar(char c) {
  return asciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '/';
}

bool lowerHex(std::string_view s, size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string stringField(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

UpdateStatusError::UpdateStatusError(long httpStatus)
    : ErrorNode("update manifest: HTTP " + std::to_string(httpStatus)), status(httpStatus) {}

Result<UpdateManifest> decodeUpdateManifest(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return makeError("update manifest: not valid JSON");
  if (!doc.is_object()) return makeError("update manifest: not a JSON object");
  UpdateManifest manifest;
  for (const auto& [platform, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    manifest[platform] = UpdateManifestEntry{
        .version = stringField(entry, "version"), .url = stringField(entry, "url"), .sha256 = stringField(entry, "sha256")};
  }
  return manifest;
}

std::optional<std::vector<int64_t>> parseVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return std::nullopt;
  std::vector<int64_t> components;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > kMaxComponentDigits || !std::all_of(part.begin(), part.end(), asciiDigit)) {
      return std::nullopt;
    }
    int64_t value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    components.push_back(value);
    if (dot == std::string_view::npos) return components;
    start = dot + 1;
  }
}

bool newerVersion(std::string_view running, std::string_view candidate) {
  const std::optional<std::vector<int64_t>> have = parseVersion(running);
  const std::optional<std::vector<int64_t>> offered = parseVersion(candidate);
  if (!have || !offered) return false;
  for (size_t i = 0; i < std::max(have->size(), offered->size()); ++i) {
    const int64_t a = i < have->size() ? (*have)[i] : 0;
    const int64_t b = i < offered->size() ? (*offered)[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

bool validInstallerURL(std::string_view text, std::string_view packageHost) {
  if (packageHost.empty() || text.size() > kMaxInstallerURLLength) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || toLower(text.substr(0, colon)) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority runs to the first slash; anything in it but the host itself (a port, a user, a
  // query, a backslash) makes it differ from the host.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(0, slash) != packageHost) return false;
  const std::string_view path = rest.substr(slash);
  if (!std::all_of(path.begin(), path.end(), installerPathChar)) return false;  // '?', '#', '%', '\' among them
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  // A file name, not only its extension.
  const std::string_view file = path.substr(path.rfind('/') + 1);
  return path.size() > 3 && file.size() > 4 && file.ends_with(".msi");
}

UpdateOffer updateOffer(const UpdateManifest& manifest, std::string_view platform, std::string_view running,
                        std::string_view packageHost) {
  auto it = manifest.find(platform);
  if (it == manifest.end() || !newerVersion(running, it->second.version)) return UpdateOffer{};
  UpdateOffer offer{.Version = it->second.version};
  if (platform == kInstallerPlatform && validInstallerURL(it->second.url, packageHost) &&
      lowerHex(it->second.sha256, kSha256HexLength)) {
    offer.URL = it->second.url;
    offer.SHA256 = it->second.sha256;
  }
  return offer;
}

std::chrono::milliseconds failedCheckDelay(const UpdateTiming& timing, int earlierFailures) {
  const int doublings = std::clamp(earlierFailures, 0, kMaxCountedFailures);
  return std::min(timing.retry * (int64_t{1} << doublings), timing.retryCap);
}

std::string runningVersion() { return build::kVersion[0] ? build::kVersion : kDevVersion; }

std::shared_ptr<net::HttpClient> updateTransport(const std::vector<std::string>& bootstrapResolvers) {
  net::HttpSettings settings;
  settings.totalLimit = std::chrono::seconds(20);
  return net::bootstrapTransport(bootstrapResolvers, settings);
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
