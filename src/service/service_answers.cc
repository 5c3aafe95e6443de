#include "service/service_answers.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_depth.h"
#include "base/text.h"

namespace vorel {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kMaxRetryAfter{3600};

// Real answers nest three levels at most (the blocked volume's buckets). Deeper input is refused
// as it is read: a status answer (read up to 1 MiB) of nothing but brackets would otherwise cost
// some 80 MB and a second or more to build before it was refused.
constexpr int kMaxAnswerDepth = 32;

// A JSON object, or nothing when the body is not one (nor one nested deeper than the limit).
std::optional<Json> parseObject(std::string_view body) {
  ParsedJson<Json> j = parseJsonWithin(body, kMaxAnswerDepth);
  if (j.fault != JsonFault::kNone || !j.value.is_object()) return std::nullopt;
  return std::move(j.value);
}

// Reads one member into `out` when it has the right type, as a decoder that goes on past a bad
// field would; returns an error naming a member of the wrong type.
Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null member leaves out as the caller set it, so the caller's initial value is the
  // default.
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return errorf("field {}: not a string", key);
  out = it->get<std::string>();
  return Error();
}

Error readInt64(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer()) {
    // The library keeps non-negative integers as unsigned, and one above INT64_MAX would turn
    // negative in the conversion below. A number written as 5.0 is a float and is refused as not
    // an integer.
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

}  // namespace

std::chrono::seconds retryAfterOf(int64_t bodySeconds, std::string_view header) {
  int64_t seconds = bodySeconds;
  // The header is consulted only when the body gave no positive number. A body value of 4000 is
  // therefore kept and rejected below, even beside a header of 30.
  if (seconds <= 0) {
    std::string_view h = trimSpace(header);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
    // The number must fill the whole trimmed header: "60abc" stops early and a date fails at its
    // first letter, and both leave the wait unset.
    if (!h.empty() && ec == std::errc() && end == h.data() + h.size()) seconds = v;
  }
  if (seconds >= 1 && seconds <= kMaxRetryAfter.count()) return std::chrono::seconds(seconds);
  return std::chrono::seconds(0);
}

std::string rateLimitText(std::chrono::seconds wait) {
  if (wait.count() <= 0) return "Too many attempts. Try again in up to an hour.";
  // Rounds up to whole minutes: 90 s gives 149 / 60 = 2. The cap keeps a longer wait passed in
  // directly at 60.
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
  // Reasons not listed above, such as http_500, end here.
  return "Something went wrong — try again in a minute.";
}

Result<uint16_t> parseRedeemAccepted(std::string_view body) {
  auto answer = parseObject(body);
  if (!answer) return errorf("redeem: the answer is not a JSON object");
  auto it = answer->find("categories");
  if (it == answer->end() || it->is_null()) return uint16_t{0};
  // The range is checked at full width before narrowing; a plain cast would turn 70000 into 4464.
  // Negative numbers and fractions are not unsigned integers and fail too.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFF) {
    return errorf("redeem: field categories: not a 16-bit unsigned number");
  }
  return static_cast<uint16_t>(it->get<uint64_t>());
}

RedeemRefusal parseRedeemRefusal(long status, std::string_view body, std::string_view retryAfterHeader) {
  std::string reason;
  int64_t retrySeconds = 0;
  // Read errors are dropped on purpose: a reason of the wrong type stays empty and falls to the
  // status below, and a bad wait stays 0 so that the header is tried.
  if (auto answer = parseObject(body)) {
    (void)readString(*answer, "reason", reason);
    (void)readInt64(*answer, "retry_after_seconds", retrySeconds);
  }
  if (reason.empty()) {
    switch (status) {
      case 404:
        reason = "link_code_invalid";
        break;
      case 409:
        reason = "device_limit";
        break;
      case 429:
        reason = "ip_rate_limit";
        break;
      default:
        reason = fmt::format("http_{}", status);
    }
  }
  return RedeemRefusal{std::move(reason), retryAfterOf(retrySeconds, retryAfterHeader)};
}

TimedPauseBody parseTimedPauseBody(std::string_view body) {
  TimedPauseBody out;
  if (auto answer = parseObject(body)) {
    // Read into locals first, because pause_until may be fine while reason is not, and out must
    // then keep both defaults.
    int64_t until = 0;
    std::string reason;
    // An answer with a field of the wrong type counts as no answer at all.
    if (!readInt64(*answer, "pause_until", until) && !readString(*answer, "reason", reason)) {
      out.pauseUntil = until;
      out.reason = std::move(reason);
    }
  }
  return out;
}

PauseStatusBody parsePauseStatusBody(std::string_view body) {
  PauseStatusBody out;
  auto answer = parseObject(body);
  if (!answer) {
    out.error = makeError("status: the answer is not a JSON object");
    return out;
  }
  // Both reads run whatever the first one returns, so a bad timed_pause does not hide a good
  // pause_until.
  out.error =
      join({readBool(*answer, "timed_pause", out.timedPause), readInt64(*answer, "pause_until", out.pauseUntil)});
  return out;
}

Result<int64_t> parseBlockedVolumeBody(std::string_view body) {
  auto answer = parseObject(body);
  if (!answer) return makeError("blocked-volume: the answer is not a JSON object");
  auto buckets = answer->find("buckets");
  if (buckets == answer->end() || buckets->is_null()) return int64_t{0};
  if (!buckets->is_array()) return makeError("blocked-volume: field buckets: not a list");
  int64_t total = 0;
  for (const Json& bucket : *buckets) {
    if (!bucket.is_object()) return makeError("blocked-volume: a bucket is not an object");
    int64_t count = 0;
    if (Error err = readInt64(bucket, "count", count)) return wrapf(err, "blocked-volume: {}", err);
    // Signed overflow is undefined in C++, so the addition is checked as it is made. One bucket
    // too many fails the whole answer, with no partial total.
    if (__builtin_add_overflow(total, count, &total)) return makeError("blocked-volume: total out of range");
  }
  return total;
}

}  // namespace vorel
