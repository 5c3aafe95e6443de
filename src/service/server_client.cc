/*
 * Turns the operations on the service's JSON API into HTTP requests and maps the answers to values
 * and errors. Requests for an existing device are built by authed(), which adds the bearer key,
 * and every request leaves through send(), which adds the device header. Most methods judge the
 * status first and then hand the body to a parser; a body cut at its size limit is passed on as
 * empty, so half a document is never interpreted. reportUninstall() combines two calls and relies
 * on the shared error values to tell the refusals apart.
 */
#include "service/server_client.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "net/bootstrap.h"

namespace vorel {
namespace {

using Json = nlohmann::json;

// Enough for a short refusal or an answer whose body is not read; the status and count answers get
// the 1 MiB limit below.
constexpr size_t kErrorBodyLimit = 4096;
constexpr size_t kTimedPauseBodyLimit = 4096;
constexpr size_t kLargeBodyLimit = 1048576;

// Keys sorted (nlohmann::json keeps them so). Text that is not UTF-8 (a pasted code, a host name in
// a legacy code page) becomes U+FFFD instead of an exception from inside a request.
std::string jsonBody(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace


// The base class is initialised before the members, so the error text is built from reason before
// it is moved into Reason.
RedeemError::RedeemError(std::string reason, std::chrono::seconds retryAfter)
    : ErrorNode(redeemErrorText(reason, retryAfter)), Reason(std::move(reason)), RetryAfter(retryAfter) {}

// Built once, on the first call, and then shared, so callers can test for it with Error::is() and
// need not compare texts.
Error deviceGoneError() {
  static const Error e = fixedError("device no longer on the account");
  return e;
}

Error onlyDeviceError() {
  static const Error e = fixedError("only device on the account");
  return e;
}

// A failure of the random source returns its error at once, so no identity with weak or partly
// filled bytes gets out.
Result<Identity> GenerateIdentity() {
  uint8_t id[16];
  if (Error err = randomBytes(id, sizeof id)) return err;
  // Puts version 4 in the high four bits and keeps the random low ones: 0xA7 becomes 0x47.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the RFC 4122 variant: 0xFF becomes 0xBF.
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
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
    // Old bits shift out at the top without harm: at most 4 are still unused here, so only the low
    // 12 matter after adding a byte.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      apiKey += kB64[(acc >> bits) & 63];
    }
  }
  // 32 bytes are 256 bits, which is 42 full groups of six and 4 bits over. Those are shifted left
  // by 2 to make the 43rd character.
  if (bits > 0) apiKey += kB64[(acc << (6 - bits)) & 63];
  return Identity{uuid, apiKey};
}

// Without a client given, missing bootstrap resolvers become an empty list for the transport.
ServerClient::ServerClient(const Config& cfg, std::shared_ptr<net::HttpClient> http)
    : cfg_(cfg),
      http_(http ? std::move(http)
                 : net::bootstrapTransport(cfg.BootstrapResolvers.value_or(std::vector<std::string>{}))) {}

std::shared_ptr<ServerClient> newServerClient(const Config& cfg, std::shared_ptr<net::HttpClient> http) {
  return std::make_shared<ServerClient>(cfg, std::move(http));
}

std::string ServerClient::apiBase() const { return base.empty() ? cfg_.APIBase() : base; }

// The resource brings its own leading slash and, where needed, its query string.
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

// Takes the request by value: it adds a header, and the coroutine must own the request while it is
// suspended.
asio::awaitable<Result<net::HttpResponse>> ServerClient::send(net::HttpRequest request) {
  request.headers.emplace_back("X-Vorel-Device", kDeviceKind);
  co_return co_await http_->send(std::move(request));
}

asio::awaitable<Result<uint16_t>> ServerClient::Redeem(std::string code, std::string deviceName) {
  // Pairing sends no Authorization header; the body itself carries the key and the UUID together
  // with the code.
  Json body = {{"api_key", cfg_.APIKey}, {"code", code}, {"device_name", deviceName}, {"uuid", cfg_.UUID}};
  net::HttpRequest request{.method = "POST",
                           .url = apiBase() + "/v1/devices/redeem",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = jsonBody(body),
                           .maxErrorBody = kErrorBodyLimit,
                           .followRedirects = true};
  Result<net::HttpResponse> response = co_await send(std::move(request));
  if (!response) co_return response.error();
  // Only 201 means accepted. Another status, even 200, is read as a refusal.
  if (response->status == 201) co_return parseRedeemAccepted(response->body);
  // A refusal's body cut at its limit reads like no body at all.
  RedeemRefusal refusal =
      parseRedeemRefusal(response->status, response->truncated ? std::string_view() : std::string_view(response->body),
                         response->header("Retry-After"));
  co_return makeTypedError<RedeemError>(std::move(refusal.reason), refusal.retryAfter);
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
  // Only 204 counts as success, so a 200 is reported as an error too.
  if (response->status != 204) co_return errorf("state report: HTTP {}", response->status);
  co_return Error();
}

asio::awaitable<Error> ServerClient::ReportState(bool on) { return reportState(Json{{"on", on}}); }

asio::awaitable<Error> ServerClient::ReportStop(std::string reason) {
  return reportState(Json{{"on", false}, {"reason", std::move(reason)}});
}

asio::awaitable<ServerClient::TimedPauseAnswer> ServerClient::StartTimedPause(int minutes, std::string tzName) {
  Json body = {{"on", false}, {"pause_minutes", minutes}};
  // Without a time zone name the field is left out and not sent as an empty string.
  if (!tzName.empty()) body["tz"] = tzName;
  Result<net::HttpResponse> response = co_await send(stateRequest(body, kTimedPauseBodyLimit));
  TimedPauseAnswer out;
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status;
  // Parsed whatever the status is, because a refusal carries its reason in the body. The caller
  // has to check status before it uses pauseUntil.
  TimedPauseBody answer =
      parseTimedPauseBody(response->truncated ? std::string_view() : std::string_view(response->body));
  out.pauseUntil = answer.pauseUntil;
  out.reason = std::move(answer.reason);
  co_return out;
}

asio::awaitable<ServerClient::PauseStatusAnswer> ServerClient::PauseStatus() {
  net::HttpRequest request = authed("GET", userURL("/status"), kLargeBodyLimit);
  // Safe to ask twice. The agent asks at once when its clock jumps, and the reaction to the same jump
  // drops the pooled connections moments later: a question out then goes again on a new connection
  // rather than failing and leaving the answer to the next refresh, minutes away.
  request.retryable = true;
  Result<net::HttpResponse> response = co_await send(std::move(request));
  PauseStatusAnswer out;
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  // Tested before the general status check, which would otherwise hide a removed device behind a
  // plain HTTP error.
  if (response->status == 401 || response->status == 404) {
    out.error = deviceGoneError();
    co_return out;
  }
  if (response->status != 200) {
    out.error = errorf("status: HTTP {}", response->status);
    co_return out;
  }
  PauseStatusBody answer =
      parsePauseStatusBody(response->truncated ? std::string_view() : std::string_view(response->body));
  // The values are copied even when parsing failed, so the caller must look at error first.
  out.timedPause = answer.timedPause;
  out.pauseUntil = answer.pauseUntil;
  out.error = std::move(answer.error);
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
  co_return parseBlockedVolumeBody(response->truncated ? std::string_view() : std::string_view(response->body));
}

asio::awaitable<std::pair<bool, Error>> reportUninstall(ServerClient& client) {
  Error err = co_await client.Uninstall();
  if (!err) co_return std::pair{true, Error()};
  // The device is already gone, so the identity can be forgotten, but the error still goes along
  // for the caller to report.
  if (err.is(deviceGoneError())) co_return std::pair{true, err};
  // After any other failure the device may still be on the account, so the identity is kept.
  if (!err.is(onlyDeviceError())) co_return std::pair{false, err};
  // The last device stays on the account: tell the partner it stopped instead.
  Error stopped = co_await client.ReportStop("uninstall");
  // The identity is kept even when the stop was reported. The error is that of the stop report,
  // and the refusal itself is dropped.
  co_return std::pair{false, stopped};
}

// The coroutine starts only when awaited, so cfg must live until then. The client sits in the
// coroutine frame and outlasts the request.
asio::awaitable<Result<uint16_t>> Redeem(const Config& cfg, std::string code, std::string deviceName) {
  ServerClient client(cfg);
  co_return co_await client.Redeem(std::move(code), std::move(deviceName));
}

asio::awaitable<std::pair<bool, Error>> ReportUninstall(const Config& cfg) {
  ServerClient client(cfg);
  co_return co_await reportUninstall(client);
}

}  // namespace vorel
