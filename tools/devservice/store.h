// The devservice's state: accounts, their devices, pairing codes, failed pairing attempts, the
// blocked-query tallies, the injected faults and the counters the tests read.
//
// Everything lives in memory and is lost on exit, which is what a test run wants. One mutex guards
// it all; every method takes it for a short, I/O-free stretch, so the server's handlers and the
// control interface may call in any order. Time comes from the injected Clock, so tests age codes,
// pauses and rate-limit windows by advancing a FakeClock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace vorel::devservice {

inline constexpr int64_t kCodeLifetimeSeconds = 600;  // a pairing code works for 10 minutes
inline constexpr int64_t kRedeemWindowSeconds = 600;  // failed redeems count against an IP this long
inline constexpr int64_t kDefaultDeviceLimit = 3;
inline constexpr int64_t kBlockedWindowSeconds = 7 * 24 * 3600;
inline constexpr uint16_t kCategories = 7;  // the category mask every redeem grants
// Contract breaches kept for the tests to read; the first ones are the telling ones, so later ones
// are dropped once the list is full.
inline constexpr size_t kMaxBreaches = 1000;

// Faults switched on through the control interface; all off by default.
struct Faults {
  int dohStatus = 0;  // non-zero: every DoH request gets this status and no body
  int apiStatus = 0;  // non-zero: every API request gets this status and no body
  std::chrono::milliseconds stall{0};  // every /v1/ request waits this long first
  bool closeConnections = false;       // every /v1/ request's connection is closed unanswered
  std::array<uint8_t, 4> sentinelAddress{192, 0, 2, 42};
  // The faults below change the shape of an answer, not whether there is one.
  std::optional<uint16_t> dohAnswerId;  // DoH answers carry this ID instead of the query's
  bool sentinelExtraRecords = false;    // the sentinel's A answer comes among other records
  uint32_t blockedSoaTtl = 0;           // non-zero: blocked NXDOMAINs carry an SOA with this TTL
  bool resetMidAnswer = false;          // every /v1/ answer is cut off by a connection reset
  std::chrono::milliseconds dohDelay{0};  // every DoH answer is sent this much later (a slow service)
};

// What the package host's "/latest.json" holds, chosen through the control interface.
enum class ManifestKind {
  kNone,         // no manifest published: 404
  kNewer,        // entries for version `version`, the Windows one with a proper address and hash
  kBadHash,      // the same with the Windows hash in upper case
  kForeignHost,  // the same with the Windows installer on another host
  kGarbage,      // 200 with a body that is not JSON
};
struct ManifestSetting {
  ManifestKind kind = ManifestKind::kNone;
  std::string version = "1.0.0";
  std::chrono::milliseconds stall{0};  // each manifest request waits this long first
};

struct DeviceView {
  std::string uuid;
  std::string account;
  std::string name;
  int64_t lastSeen = 0;  // Unix seconds of the last DoH request; 0 for never
  bool timedPauseEnabled = true;
  int64_t pauseUntil = 0;  // end of the running timed pause; 0 when none runs
  bool on = true;          // the last plain state report ("on" true or false)
};

struct MintedCode {
  std::string code;  // "ABCD-2345"
  int64_t expiresAt = 0;
};

enum class RedeemStatus { kOk, kInvalidCode, kDeviceLimit, kRateLimited, kUuidInUse };
struct RedeemResult {
  RedeemStatus status = RedeemStatus::kInvalidCode;
  int64_t retryAfterSeconds = 0;  // kRateLimited: until the oldest failure leaves the window
};

enum class Auth { kOk, kUnknownDevice, kBadKey };

enum class TimedPauseStatus { kStarted, kNotOffered, kAlreadyRunning, kUnknownDevice };
struct TimedPauseResult {
  TimedPauseStatus status = TimedPauseStatus::kUnknownDevice;
  int64_t pauseUntil = 0;  // kStarted: the new end; kAlreadyRunning: the running one's
  DeviceView device;
};

enum class RemoveStatus { kRemoved, kUnknownDevice, kLastDevice };
struct RemoveResult {
  RemoveStatus status = RemoveStatus::kUnknownDevice;
  DeviceView device;  // as it was before removal
};

// What the DoH path needs to know about the device it is answering.
struct DohDevice {
  std::string account;
  bool unfiltered = false;  // a timed pause runs
};

struct Bucket {
  int64_t start = 0;  // Unix seconds, a whole hour
  int64_t count = 0;
};

struct Counters {
  int64_t dohQueries = 0;
  std::map<std::string, int64_t> dohByDevice;
  int64_t sentinelQueries = 0;
  std::map<std::string, int64_t> blockedByAccount;  // since start, not windowed
  int64_t apiRequests = 0;
  std::string lastDeviceHeader;
  int64_t manifestRequests = 0;  // requests for the package host's manifest
  std::vector<DeviceView> devices;  // sorted by UUID
};

struct StoreSettings {
  int64_t redeemAttempts = 5;  // failed redeems allowed per client IP within the window
};

class Store {
 public:
  explicit Store(const Clock& clock, StoreSettings settings = {});

  int64_t now() const { return clock_.unixSeconds(); }

  // --- control interface
  // A new code for the account, created when it is new; `deviceLimit` replaces its limit when
  // given (a new account starts at kDefaultDeviceLimit). Fails only when the random source does.
  Result<MintedCode> mintCode(const std::string& account, std::optional<int64_t> deviceLimit);
  bool setTimedPauseEnabled(const std::string& uuid, bool enabled);
  // Removes the device from its account, as a partner might in the app; no e-mail.
  bool dropDevice(const std::string& uuid);
  void setFaults(const Faults& faults);
  Faults faults() const;
  Counters counters() const;
  // Replaces -redeem-attempts; failures already recorded count against the new limit.
  void setRedeemAttempts(int64_t attempts);
  // Contract breaches in the order they were found, at most kMaxBreaches.
  std::vector<std::string> breaches() const;
  void clearBreaches();
  void setManifest(const ManifestSetting& setting);
  ManifestSetting manifest() const;

  // --- service port
  void recordBreaches(const std::vector<std::string>& breaches);

  // --- JSON API
  // Checks the rate limit for `clientIp`, then the code, then the account's limit and whether the
  // UUID is free. Only a wrong, used or expired code counts as a failed attempt.
  RedeemResult redeem(std::string_view code, const std::string& uuid, const std::string& apiKey,
                      const std::string& deviceName, const std::string& clientIp);
  Auth authorize(const std::string& uuid, std::string_view apiKey) const;
  std::optional<DeviceView> device(const std::string& uuid) const;
  // A plain state report; "on" true also ends a running timed pause early.
  std::optional<DeviceView> reportState(const std::string& uuid, bool on);
  TimedPauseResult startTimedPause(const std::string& uuid, int64_t minutes);
  // Removes the device unless it is its account's last one.
  RemoveResult uninstall(const std::string& uuid);
  // Non-empty hourly buckets of the account's blocked queries over the last 7 days, oldest first.
  std::vector<Bucket> blockedVolume(const std::string& account) const;

  // --- DoH
  // Counts a DoH request that arrived for this path UUID (known or not).
  void countDoH(const std::string& uuid);
  // The device's heartbeat: records last-seen; nullopt for an unknown UUID.
  std::optional<DohDevice> dohDevice(const std::string& uuid);
  void countSentinel();
  void recordBlocked(const std::string& account);
  // Counts an API request and remembers its X-Vorel-Device header.
  void countApi(const std::string& deviceHeader);

  // --- package host
  void countManifest();

  // "abcd2345", " ABCD-2345 " → "ABCD2345": the form codes are stored and compared in.
  static std::string normalizeCode(std::string_view code);

 private:
  struct Device {
    std::string account;
    std::string apiKey;
    std::string name;
    int64_t lastSeen = 0;
    bool timedPauseEnabled = true;
    int64_t pauseUntil = 0;
    bool on = true;
  };
  struct Account {
    int64_t deviceLimit = kDefaultDeviceLimit;
    std::map<int64_t, int64_t> blockedByHour;  // hour start → count
  };
  struct Code {
    std::string account;
    int64_t expiresAt = 0;
  };

  DeviceView viewLocked(const std::string& uuid, const Device& d, int64_t now) const;
  size_t devicesOfLocked(const std::string& account) const;
  std::deque<int64_t>& failuresLocked(const std::string& clientIp, int64_t now);

  const Clock& clock_;
  StoreSettings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Device> devices_;            // by UUID
  std::map<std::string, Code> codes_;                // by normalized code
  std::map<std::string, std::deque<int64_t>> failures_;  // by client IP: times of failed redeems
  Faults faults_;
  ManifestSetting manifest_;
  Counters counters_;  // all but `devices`, which is built when read
  std::vector<std::string> breaches_;
};

}  // namespace vorel::devservice
