// Fuzzes the readers of the filtering service's answer bodies, every one given the same bytes: the
// accepted and the refused redeem, the timed-pause answer, the pause status and the blocked volume,
// and the Retry-After header's reading. None may fail but with an error value; what they return
// must hold to the ranges the callers rely on, and a value read must read back the same from the
// body the service would have sent for it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/service_answers.h"

namespace {

using namespace vorel;
using fuzz::require;
using Json = nlohmann::json;

void checkRetryAfter(std::chrono::seconds wait) {
  require(wait.count() >= 0 && wait.count() <= 3600);
  require(!rateLimitText(wait).empty());
}

void checkRedeem(std::string_view body) {
  if (Result<uint16_t> categories = parseRedeemAccepted(body)) {
    Result<uint16_t> again = parseRedeemAccepted(Json{{"categories", *categories}, {"uuid", "u"}}.dump());
    require(again.ok() && *again == *categories);
  }
  // A refusal always has a reason and a sentence for the user, whatever the body.
  for (long status : {404L, 409L, 429L, 500L}) {
    RedeemRefusal refusal = parseRedeemRefusal(status, body, "120");
    require(!refusal.reason.empty());
    checkRetryAfter(refusal.retryAfter);
    require(!redeemErrorText(refusal.reason, refusal.retryAfter).empty());
  }
  // The body as a Retry-After header: only a plain number of seconds counts.
  checkRetryAfter(retryAfterOf(0, body));
}

void checkTimedPause(std::string_view body) {
  TimedPauseBody answer = parseTimedPauseBody(body);
  TimedPauseBody again = parseTimedPauseBody(Json{{"pause_until", answer.pauseUntil}, {"reason", answer.reason}}.dump(
      -1, ' ', false, Json::error_handler_t::strict));
  require(again.pauseUntil == answer.pauseUntil && again.reason == answer.reason);
}

void checkPauseStatus(std::string_view body) {
  PauseStatusBody answer = parsePauseStatusBody(body);
  if (answer.error) {
    require(!answer.error.text().empty());
    return;
  }
  PauseStatusBody again =
      parsePauseStatusBody(Json{{"pause_until", answer.pauseUntil}, {"timed_pause", answer.timedPause}}.dump());
  require(!again.error && again.timedPause == answer.timedPause && again.pauseUntil == answer.pauseUntil);
}

void checkBlockedVolume(std::string_view body) {
  // The body the service would send for the total: one bucket.
  auto sent = [](int64_t total) { return Json{{"buckets", Json::array({Json{{"count", total}}})}}.dump(); };
  fuzz::checkRoundTrip<int64_t>(body, parseBlockedVolumeBody, sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  checkRedeem(body);
  checkTimedPause(body);
  checkPauseStatus(body);
  checkBlockedVolume(body);
  return 0;
}
