#include "service/server_client.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "net/bootstrap.h"

namespace vorel {
namespace {

using Json = nlohmann::json;

constexpr size_t kErrorBodyLimit = 4096;
constexpr size_t kTimedPauseBodyLimit = 4096;
constexpr size_t kLargeBodyLimit = 1048576;
constexpr std::chrono::seconds kMaxRetryAfter{3600};

// A JSON object, or nothing when the body is not one.
std::optional<Json> parseObject(const std::string& body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reads one member into `out` when it has the right type, as a decoder that goes on past a bad
// field would; returns an error naming a member of the wrong type.
Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return errorf("field {}: not a string", key);
  out = it->get<std::string>();
  return Error();
}

Error readInt64(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return errorf("field {}: out of range", key);
    }
    out = it->get<int64_t>();
    return Error();
  }
  return errorf("field {}: not an integer", key);
}

Error readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return errorf("field {}: not a boolean", key);
  out = it->get<bool>();
  return Error();
}

// Keys sorted (nlohmann::json keeps them so). Text that is not UTF-8 (a pasted code, a host name in
// a legacy code page) becomes U+FFFD instead of an exception from inside a request.
std::string jsonBody(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace


RedeemError::RedeemError(std::string reason, std::chrono::seconds retryAfter)
    : ErrorNode(redeemErrorText(reason, retryAfter)), Reason(std::move(reason)), RetryAfter(retryAfter) {}

Error deviceGoneError() {
  static const Error e = fixedError("device no longer on the account");
  return e;
}

Error onlyDeviceError() {
  static const Error e = fixedError("only device on the account");
  return e;
}

std::chrono::seconds retryAfterOf(int64_t bodySeconds, std::string_view header) {
  int64_t seconds = bodySeconds;
  if (seconds <= 0) {
    std::string_view h = trimSpace(header);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
    if (!h.empty() && ec == std::errc() && end == h.data() + h.size()) seconds = v;
  }
  if (seconds >= 1 && seconds <= kMaxRetryAfter.count()) return std::chrono::seconds(seconds);
  return std::chrono::seconds(0);
}

std::string rateLimitText(std::chrono::seconds wait) {
  if (wait.count() <= 0) return "Too many attempts. Try again in up to an hour.";
  int64_t minutes = std::min<int64_t>((wait.count() + 59) / 60, 60);
  if (minutes == 1) return "Too many attempts. Try again in about 1 minute.";
  return fmt::format("Too many attempts. Try again in about {} minutes.", minutes);
}

std::string redeemErrorText(const std::string& reason, std::chrono::seconds retryAfter) {
  if (reason == "link_code_invalid") {
    return "That code didn't work. Codes expire after 10 minutes and work once. Get a fresh one on your phone or "
           "tablet and try again.";
  }
  if (reason == "device_limit") {
    return "This account is at its device limit. Remove another device under Settings → Your devices on your phone "
           "or tablet, then get a new code.";
  }
  if (reason == "ip_rate_limit") return rateLimitText(retryAfter);
  return "Something went wrong — try again in a minute.";
}

Result<Identity> GenerateIdentity() {
  uint8_t id[16];
  if (Error err = randomBytes(id, sizeof id)) return err;
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[id[i] >> 4];
    uuid += kHex[id[i] & 15];
  }
  uint8_t key[32];
  if (Error err = randomBytes(key, sizeof key)) return err;
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string apiKey;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      apiKey += kB64[(acc >> bits) & 63];
    }
  }
  if (bits > 0) apiKey += kB64[(acc << (6 - bits)) & 63];
  return Identity{uuid, apiKey};
}

ServerClient::ServerClient(const Config& cfg, std::shared_ptr<net::HttpClient> http)
    : cfg_(cfg),
      http_(http ? std::move(http)
                 : net::bootstrapTransport(cfg.BootstrapResolvers.value_or(std::vector<std::string>{}))) {}

std::shared_ptr<ServerClient> newServerClient(const Config& cfg, std::shared_ptr<net::HttpClient> http) {
  return std::make_shared<ServerClient>(cfg, std::move(http));
}

std::string ServerClient::apiBase() const { return base.empty() ? cfg_.APIBase() : base; }

std::string ServerClient::userURL(const std::string& resource) const {
  return apiBase() + "/v1/users/" + cfg_.UUID + resource;
}

net::HttpRequest ServerClient::authed(std::string method, std::string url, size_t maxBody) const {
  return net::HttpRequest{.method = std::move(method),
                          .url = std::move(url),
                          .headers = {{"Authorization", "Bearer " + cfg_.APIKey}},
                          .maxBody = maxBody,
                          .followRedirects = true};
}

asio::awaitable<Result<net::HttpResponse>> ServerClient::send(net::HttpRequest request) {
  request.headers.emplace_back("X-Vorel-Device", kDeviceKind);
  co_return co_await http_->send(std::move(request));
}

asio::awaitable<Result<uint16_t>> ServerClient::Redeem(std::string code, std::string deviceName) {
  Json body = {{"api_key", cfg_.APIKey}, {"code", code}, {"device_name", deviceName}, {"uuid", cfg_.UUID}};
  net::HttpRequest request{.method = "POST",
                           .url = apiBase() + "/v1/devices/redeem",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = jsonBody(body),
                           .maxErrorBody = kErrorBodyLimit,
                           .followRedirects = true};
  Result<net::HttpResponse> response = co_await send(std::move(request));
  if (!response) co_return response.error();
  if (response->status == 201) {
    auto answer = parseObject(response->body);
    if (!answer) co_return errorf("redeem: the answer is not a JSON object");
    auto it = answer->find("categories");
    if (it == answer->end() || it->is_null()) co_return uint16_t{0};
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFF) {
      co_return errorf("redeem: field categories: not a 16-bit unsigned number");
    }
    co_return static_cast<uint16_t>(it->get<uint64_t>());
  }
  // A refusal: the reason and wait come from the body when it says so, else from the status.
  std::string reason;
  int64_t retrySeconds = 0;
  if (!response->truncated) {
    if (auto answer = parseObject(response->body)) {
      (void)readString(*answer, "reason", reason);
      (void)readInt64(*answer, "retry_after_seconds", retrySeconds);
    }
  }
  if (reason.empty()) {
    switch (response->status) {
      case 404: reason = "link_code_invalid"; break;
      case 409: reason = "device_limit"; break;
      case 429: reason = "ip_rate_limit"; break;
      default: reason = fmt::format("http_{}", response->status);
    }
  }
  co_return makeTypedError<RedeemError>(reason, retryAfterOf(retrySeconds, response->header("Retry-After")));
}

net::HttpRequest ServerClient::stateRequest(const nlohmann::json& body, size_t maxBody) const {
  net::HttpRequest request = authed("POST", userURL("/state"), maxBody);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = jsonBody(body);
  return request;
}

asio::awaitable<Error> ServerClient::reportState(nlohmann::json body) {
  Result<net::HttpResponse> response = co_await send(stateRequest(body, kErrorBodyLimit));
  if (!response) co_return response.error();
  if (response->status != 204) co_return errorf("state report: HTTP {}", response->status);
  co_return Error();
}

asio::awaitable<Error> ServerClient::ReportState(bool on) { return reportState(Json{{"on", on}}); }

asio::awaitable<Error> ServerClient::ReportStop(std::string reason) {
  return reportState(Json{{"on", false}, {"reason", std::move(reason)}});
}

asio::awaitable<ServerClient::TimedPauseAnswer> ServerClient::StartTimedPause(int minutes, std::string tzName) {
  Json body = {{"on", false}, {"pause_minutes", minutes}};
  if (!tzName.empty()) body["tz"] = tzName;
  Result<net::HttpResponse> response = co_await send(stateRequest(body, kTimedPauseBodyLimit));
  TimedPauseAnswer out;
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status;
  if (!response->truncated) {
    if (auto answer = parseObject(response->body)) {
      int64_t until = 0;
      std::string reason;
      // An answer with a field of the wrong type counts as no answer at all.
      if (!readInt64(*answer, "pause_until", until) && !readString(*answer, "reason", reason)) {
        out.pauseUntil = until;
        out.reason = reason;
      }
    }
  }
  co_return out;
}

asio::awaitable<ServerClient::PauseStatusAnswer> ServerClient::PauseStatus() {
  Result<net::HttpResponse> response = co_await send(authed("GET", userURL("/status"), kLargeBodyLimit));
  PauseStatusAnswer out;
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  if (response->status == 401 || response->status == 404) {
    out.error = deviceGoneError();
    co_return out;
  }
  if (response->status != 200) {
    out.error = errorf("status: HTTP {}", response->status);
    co_return out;
  }
  auto answer = response->truncated ? std::nullopt : parseObject(response->body);
  if (!answer) {
    out.error = makeError("status: the answer is not a JSON object");
    co_return out;
  }
  out.error = join({readBool(*answer, "timed_pause", out.timedPause), readInt64(*answer, "pause_until", out.pauseUntil)});
  co_return out;
}

asio::awaitable<Error> ServerClient::Uninstall() {
  Result<net::HttpResponse> response = co_await send(authed("POST", userURL("/uninstall"), kErrorBodyLimit));
  if (!response) co_return response.error();
  switch (response->status) {
    case 204: co_return Error();
    case 401:
    case 404: co_return deviceGoneError();
    case 409: co_return onlyDeviceError();
    default: co_return errorf("uninstall report: HTTP {}", response->status);
  }
}

asio::awaitable<Result<int64_t>> ServerClient::BlockedTotal7d() {
  Result<net::HttpResponse> response =
      co_await send(authed("GET", userURL("/blocked-volume?window=7d&bucket=hour"), kLargeBodyLimit));
  if (!response) co_return response.error();
  if (response->status == 401 || response->status == 404) co_return deviceGoneError();
  if (response->status != 200) co_return errorf("blocked-volume: HTTP {}", response->status);
  auto answer = response->truncated ? std::nullopt : parseObject(response->body);
  if (!answer) co_return makeError("blocked-volume: the answer is not a JSON object");
  auto buckets = answer->find("buckets");
  if (buckets == answer->end() || buckets->is_null()) co_return int64_t{0};
  if (!buckets->is_array()) co_return makeError("blocked-volume: field buckets: not a list");
  int64_t total = 0;
  for (const Json& bucket : *buckets) {
    if (!bucket.is_object()) co_return makeError("blocked-volume: a bucket is not an object");
    int64_t count = 0;
    if (Error err = readInt64(bucket, "count", count)) co_return wrapf(err, "blocked-volume: {}", err);
    if (__builtin_add_overflow(total, count, &total)) co_return makeError("blocked-volume: total out of range");
  }
  co_return total;
}

asio::awaitable<std::pair<bool, Error>> reportUninstall(ServerClient& client) {
  Error err = co_await client.Uninstall();
  if (!err) co_return std::pair{true, Error()};
  if (err.is(deviceGoneError())) co_return std::pair{true, err};
  if (!err.is(onlyDeviceError())) co_return std::pair{false, err};
  // The last device stays on the account: tell the partner it stopped instead.
  Error stopped = co_await client.ReportStop("uninstall");
  co_return std::pair{false, stopped};
}

asio::awaitable<Result<uint16_t>> Redeem(const Config& cfg, std::string code, std::string deviceName) {
  ServerClient client(cfg);
  co_return co_await client.Redeem(std::move(code), std::move(deviceName));
}

asio::awaitable<std::pair<bool, Error>> ReportUninstall(const Config& cfg) {
  ServerClient client(cfg);
  co_return co_await reportUninstall(client);
}

}  // namespace vorel
