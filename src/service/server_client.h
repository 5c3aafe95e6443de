// The client of the filtering service's JSON API for one Config: redeeming a pairing code,
// reporting pause, resume, stop and uninstall (which the service turns into e-mails to the
// partner), timed pauses, and the blocked count. Its HTTP client reaches the service through the
// bootstrap transport, 15 s per request. The API key is a credential: it travels only in the
// Authorization header and never appears in a log line or an error text.
//
// Shared by the daemon's tasks and the local API's handlers: nothing in it changes after
// construction and the HTTP client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/os.h"
#include "base/result.h"
#include "config/config.h"
#include "net/http_client.h"
#include "service/service_answers.h"

namespace vorel {

// The service refused a pairing code.
class RedeemError : public ErrorNode {
 public:
  RedeemError(std::string reason, std::chrono::seconds retryAfter);
  std::string Reason;
  std::chrono::seconds RetryAfter;
};

// The service no longer knows this device (HTTP 401 or 404).
Error deviceGoneError();
// The service refuses to remove the account's last device (HTTP 409 on uninstall).
Error onlyDeviceError();

struct Identity {
  std::string uuid;    // RFC 4122 version 4, lower-case, 36 characters
  std::string apiKey;  // 32 random bytes, unpadded URL-safe Base64, 43 characters
};
Result<Identity> GenerateIdentity();

// Which operating system the device reports in the "X-Vorel-Device" header.
inline constexpr const char* kDeviceKind = kWindowsBuild ? "windows" : "linux";

class ServerClient {
 public:
  // Without an HTTP client given (the daemon shares the proxy's, so API calls ride the DoH
  // connection), it makes one over the bootstrap transport.
  explicit ServerClient(const Config& cfg, std::shared_ptr<net::HttpClient> http = nullptr);

  const Config& cfg() const { return cfg_; }
  // An override of the API base ("https://" + Server when empty); set before use.
  std::string base;

  asio::awaitable<Result<uint16_t>> Redeem(std::string code, std::string deviceName);
  asio::awaitable<Error> ReportState(bool on);
  asio::awaitable<Error> ReportStop(std::string reason);

  struct PauseStatusAnswer {
    bool timedPause = false;
    int64_t pauseUntil = 0;
    Error error;  // a parse error comes with whatever was read
  };
  asio::awaitable<PauseStatusAnswer> PauseStatus();

  struct TimedPauseAnswer {
    long status = 0;
    int64_t pauseUntil = 0;
    std::string reason;
    Error error;  // transport failures only: the caller reads the status
  };
  asio::awaitable<TimedPauseAnswer> StartTimedPause(int minutes, std::string tzName);

  asio::awaitable<Error> Uninstall();
  asio::awaitable<Result<int64_t>> BlockedTotal7d();

  // Every request goes through here: the device header, then the client.
  asio::awaitable<Result<net::HttpResponse>> send(net::HttpRequest request);

 private:
  std::string apiBase() const;
  std::string userURL(const std::string& resource) const;
  net::HttpRequest authed(std::string method, std::string url, size_t maxBody) const;
  // A POST of `body` to this device's "/state", the one resource of every report.
  net::HttpRequest stateRequest(const nlohmann::json& body, size_t maxBody) const;
  asio::awaitable<Error> reportState(nlohmann::json body);

  const Config cfg_;
  std::shared_ptr<net::HttpClient> http_;
};

std::shared_ptr<ServerClient> newServerClient(const Config& cfg, std::shared_ptr<net::HttpClient> http = nullptr);

// Reports an uninstall; `first` tells whether the local identity should be forgotten.
asio::awaitable<std::pair<bool, Error>> reportUninstall(ServerClient& client);

// One-off clients for the command line.
asio::awaitable<Result<uint16_t>> Redeem(const Config& cfg, std::string code, std::string deviceName);
asio::awaitable<std::pair<bool, Error>> ReportUninstall(const Config& cfg);

}  // namespace vorel
