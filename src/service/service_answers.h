// The service's answer bodies, read apart from the exchange that brought them: the client hands
// each body here once the status says which form to expect. Kept free of the HTTP engine so that
// the readers can be driven with any bytes (fuzz/service_answer_fuzz.cc) as well as by the client.
//
// A body cut at its read limit is passed as the empty string: it reads exactly like no body. So
// does JSON nested deeper than 32 levels, which no answer is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorel {

// How long the service asked to wait: the body's seconds, else the Retry-After header's when it
// is a number; used only between 1 and 3600 seconds, otherwise 0.
std::chrono::seconds retryAfterOf(int64_t bodySeconds, std::string_view header);
std::string rateLimitText(std::chrono::seconds wait);
// What the user sees for a refusal.
std::string redeemErrorText(const std::string& reason, std::chrono::seconds retryAfter);

// A redeem accepted (201): the account's category mask; 0 when the answer leaves it out or null.
// Anything but a JSON object, or categories that are not an unsigned 16-bit number, is an error.
Result<uint16_t> parseRedeemAccepted(std::string_view body);

// A redeem refused (any status but 201): the reason and the wait, from the body when it says so,
// else the reason from the status and the wait from the Retry-After header.
struct RedeemRefusal {
  std::string reason;
  std::chrono::seconds retryAfter{0};
};
RedeemRefusal parseRedeemRefusal(long status, std::string_view body, std::string_view retryAfterHeader);

// The answer to a timed-pause request, whatever its status. A body that is absent, not an object,
// or has a field of the wrong type leaves both at their zero value: the caller goes by the status.
struct TimedPauseBody {
  int64_t pauseUntil = 0;
  std::string reason;
};
TimedPauseBody parseTimedPauseBody(std::string_view body);

// The pause status (200). A body that is not an object is "status: the answer is not a JSON
// object"; a field of the wrong type is an error that comes with whatever else was read.
struct PauseStatusBody {
  bool timedPause = false;
  int64_t pauseUntil = 0;
  Error error;
};
PauseStatusBody parsePauseStatusBody(std::string_view body);

// The blocked volume (200): the sum of every bucket's count, 0 for a missing or empty list; a body
// of another shape, or a total past 64 signed bits, is an error.
Result<int64_t> parseBlockedVolumeBody(std::string_view body);

}  // namespace vorel
