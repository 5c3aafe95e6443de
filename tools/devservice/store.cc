/*
 * Keeps the accounts, devices, codes and tallies in maps under one mutex and decides each
 * operation on them in a single locked step. A code minted for an account is later redeemed into a
 * device, and DoH traffic then updates that device's last-seen time and its account's hourly
 * tallies. Helpers ending in Locked expect the caller to hold the mutex, which is not recursive,
 * so a method holding it must not call one that locks. Expiry is mostly lazy: old codes, failures
 * and hours are dropped when a later call touches them, and an ended pause is recognised by
 * comparing times.
 */
#include "devservice/store.h"

#include <cctype>

#include "base/crypto.h"

namespace vorel::devservice {
namespace {

// 32 symbols without 0/O and 1/I, so a code read off a phone cannot be mistyped between them; a
// power of two, so each random byte maps to a symbol without bias.
constexpr char kCodeAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(sizeof(kCodeAlphabet) - 1 == 32);
constexpr size_t kCodeLength = 8;

// Rounds down to the hour, also before the epoch, where a plain remainder would be negative: 7199
// gives 3600 and -1 gives -3600.
int64_t hourOf(int64_t t) { return t - ((t % 3600) + 3600) % 3600; }

}  // namespace

// Only a reference to the clock is kept, so the clock must outlive the store.
Store::Store(const Clock& clock, StoreSettings settings) : clock_(clock), settings_(settings) {}

std::string Store::normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

Result<MintedCode> Store::mintCode(const std::string& account, std::optional<int64_t> deviceLimit) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  // Purging first keeps abandoned codes from piling up and leaves only live ones for the collision
  // check below.
  std::erase_if(codes_, [t](const auto& kv) { return kv.second.expiresAt <= t; });
  std::string code;
  do {
    uint8_t bytes[kCodeLength];
    // Returning here leaves the accounts untouched, so a failed mint neither creates one nor
    // changes a limit.
    if (Error err = randomBytes(bytes, sizeof bytes)) return err;
    code.clear();
    // The low five bits pick the symbol: byte 42 gives index 10, which is 'C'.
    for (uint8_t b : bytes) code += kCodeAlphabet[b & 31];
  } while (codes_.count(code));
  Account& a = accounts_[account];
  if (deviceLimit) a.deviceLimit = *deviceLimit;
  codes_[code] = Code{account, t + kCodeLifetimeSeconds};
  return MintedCode{code.substr(0, 4) + "-" + code.substr(4), t + kCodeLifetimeSeconds};
}

// A failure recorded at 1000 still counts at 1599 and is gone at 1600. The reference points into
// the shared map, so use it only while the lock is held.
std::deque<int64_t>& Store::failuresLocked(const std::string& clientIp, int64_t t) {
  std::deque<int64_t>& times = failures_[clientIp];
  while (!times.empty() && times.front() + kRedeemWindowSeconds <= t) times.pop_front();
  return times;
}

RedeemResult Store::redeem(std::string_view code, const std::string& uuid, const std::string& apiKey,
                           const std::string& deviceName, const std::string& clientIp) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  std::deque<int64_t>& failures = failuresLocked(clientIp, t);
  // A refused attempt is not recorded itself, so retrying while limited does not lengthen the
  // wait.
  if (static_cast<int64_t>(failures.size()) >= settings_.redeemAttempts) {
    return {RedeemStatus::kRateLimited, failures.front() + kRedeemWindowSeconds - t};
  }
  auto it = codes_.find(normalizeCode(code));
  if (it == codes_.end() || it->second.expiresAt <= t) {
    failures.push_back(t);
    return {RedeemStatus::kInvalidCode};
  }
  // Copied, because erasing the code below destroys the string it comes from.
  const std::string account = it->second.account;
  // Neither refusal below uses the code up: after removing a device, or with a fresh identity,
  // the person can try the same code again while it lasts.
  if (static_cast<int64_t>(devicesOfLocked(account)) >= accounts_[account].deviceLimit) {
    return {RedeemStatus::kDeviceLimit};
  }
  if (devices_.count(uuid)) return {RedeemStatus::kUuidInUse};
  codes_.erase(it);
  devices_[uuid] = Device{.account = account, .apiKey = apiKey, .name = deviceName};
  return {RedeemStatus::kOk};
}

size_t Store::devicesOfLocked(const std::string& account) const {
  size_t n = 0;
  for (const auto& [uuid, d] : devices_) n += d.account == account;
  return n;
}

// A pause that has run out is shown as 0, although the stored end time stays as it was.
DeviceView Store::viewLocked(const std::string& uuid, const Device& d, int64_t t) const {
  return DeviceView{.uuid = uuid,
                    .account = d.account,
                    .name = d.name,
                    .lastSeen = d.lastSeen,
                    .timedPauseEnabled = d.timedPauseEnabled,
                    .pauseUntil = d.pauseUntil > t ? d.pauseUntil : 0,
                    .on = d.on};
}

Auth Store::authorize(const std::string& uuid, std::string_view apiKey) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return Auth::kUnknownDevice;
  // An empty key is refused even if the device was stored with one.
  return it->second.apiKey == apiKey && !apiKey.empty() ? Auth::kOk : Auth::kBadKey;
}

std::optional<DeviceView> Store::device(const std::string& uuid) const {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return std::nullopt;
  return viewLocked(uuid, it->second, t);
}

std::optional<DeviceView> Store::reportState(const std::string& uuid, bool on) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return std::nullopt;
  it->second.on = on;
  // Reporting "off" leaves a running pause alone.
  if (on) it->second.pauseUntil = 0;
  return viewLocked(uuid, it->second, t);
}

TimedPauseResult Store::startTimedPause(const std::string& uuid, int64_t minutes) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return {};
  Device& d = it->second;
  // Tested before the running pause, so a device whose offer was withdrawn mid-pause gets
  // kNotOffered.
  if (!d.timedPauseEnabled) return {TimedPauseStatus::kNotOffered, 0, viewLocked(uuid, d, t)};
  if (d.pauseUntil > t) return {TimedPauseStatus::kAlreadyRunning, d.pauseUntil, viewLocked(uuid, d, t)};
  // 15 minutes started at 1000 end at 1900, and at 1900 itself the pause no longer runs.
  d.pauseUntil = t + minutes * 60;
  return {TimedPauseStatus::kStarted, d.pauseUntil, viewLocked(uuid, d, t)};
}

RemoveResult Store::uninstall(const std::string& uuid) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return {};
  // Taken before the erase, which invalidates the iterator.
  DeviceView view = viewLocked(uuid, it->second, t);
  // The count includes this device, so 1 means no other is left.
  if (devicesOfLocked(it->second.account) <= 1) return {RemoveStatus::kLastDevice, view};
  devices_.erase(it);
  return {RemoveStatus::kRemoved, view};
}

// Withdrawing the offer does not end a pause already running.
bool Store::setTimedPauseEnabled(const std::string& uuid, bool enabled) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return false;
  it->second.timedPauseEnabled = enabled;
  return true;
}

// Unlike uninstall, this also removes an account's last device.
bool Store::dropDevice(const std::string& uuid) {
  std::lock_guard lock(mu_);
  return devices_.erase(uuid) > 0;
}

void Store::setFaults(const Faults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

Faults Store::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::vector<Bucket> Store::blockedVolume(const std::string& account) const {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  std::vector<Bucket> out;
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return out;
  // The 168 hours that end with the current one.
  const int64_t first = hourOf(t) - kBlockedWindowSeconds + 3600;
  // With t = 1000000 the current hour starts at 997200 and the first one returned at 396000, which
  // makes 168 hours counting both ends. Hours without blocks have no entry and are skipped.
  for (auto b = it->second.blockedByHour.lower_bound(first); b != it->second.blockedByHour.end(); ++b) {
    out.push_back({b->first, b->second});
  }
  return out;
}

void Store::countDoH(const std::string& uuid) {
  std::lock_guard lock(mu_);
  ++counters_.dohQueries;
  // Unknown UUIDs count only in the total, so stray paths cannot grow the map.
  if (devices_.count(uuid)) ++counters_.dohByDevice[uuid];
}

std::optional<DohDevice> Store::dohDevice(const std::string& uuid) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return std::nullopt;
  // Updated during a pause too, so a paused device still shows as seen.
  it->second.lastSeen = t;
  return DohDevice{it->second.account, it->second.pauseUntil > t};
}

void Store::countSentinel() {
  std::lock_guard lock(mu_);
  ++counters_.sentinelQueries;
}

void Store::recordBlocked(const std::string& account) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  Account& a = accounts_[account];
  ++a.blockedByHour[hourOf(t)];
  // Hours that have left the window are never asked for again.
  a.blockedByHour.erase(a.blockedByHour.begin(), a.blockedByHour.lower_bound(hourOf(t) - kBlockedWindowSeconds));
  // This total is not pruned, so it can exceed the sum of the hourly buckets.
  ++counters_.blockedByAccount[account];
}

void Store::countApi(const std::string& deviceHeader) {
  std::lock_guard lock(mu_);
  ++counters_.apiRequests;
  counters_.lastDeviceHeader = deviceHeader;
}

void Store::countManifest() {
  std::lock_guard lock(mu_);
  ++counters_.manifestRequests;
}

void Store::setManifest(const ManifestSetting& setting) {
  std::lock_guard lock(mu_);
  manifest_ = setting;
}

ManifestSetting Store::manifest() const {
  std::lock_guard lock(mu_);
  return manifest_;
}

void Store::setRedeemAttempts(int64_t attempts) {
  std::lock_guard lock(mu_);
  settings_.redeemAttempts = attempts;
}

void Store::recordBreaches(const std::vector<std::string>& breaches) {
  if (breaches.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& b : breaches) {
    // With 998 held and five arriving, the first two are kept.
    if (breaches_.size() >= kMaxBreaches) break;
    breaches_.push_back(b);
  }
}

std::vector<std::string> Store::breaches() const {
  std::lock_guard lock(mu_);
  return breaches_;
}

void Store::clearBreaches() {
  std::lock_guard lock(mu_);
  breaches_.clear();
}

Counters Store::counters() const {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  Counters c = counters_;
  // Filled into the copy, so the stored list stays empty and repeated reads do not accumulate
  // devices.
  for (const auto& [uuid, d] : devices_) c.devices.push_back(viewLocked(uuid, d, t));
  return c;
}

}  // namespace vorel::devservice
