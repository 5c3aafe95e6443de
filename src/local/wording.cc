#include "local/wording.h"

#include <fmt/format.h>

#include "base/clock.h"

namespace vorel {

std::string Headline(const Status &s) {
  if (!s.Paired) return "Not paired";
  if (s.Disowned) return "Not protected — this computer was removed from the Vorel account";
  if (s.Paused && s.PauseUntil > 0) return "Paused until " + PauseClock(s.PauseUntil);
  if (s.Paused) return "Paused";
  if (s.DNSDrifted) return "Not protected — network settings were changed";
  if (s.FailOpen) return "Not protected — Vorel can't be reached right now";
  if (s.Protected) return "Protected";
  // Paired and nothing else wrong, yet not protected: a DoH forward failed
  // within the last minute.
  return "Not protected — some lookups didn't reach Vorel just now";
}

namespace {

std::string guidanceOfState(const Status &s);

}  // namespace

std::string Guidance(const Status &s) {
  if (!s.Paired || s.Disowned) return "";
  std::string text = guidanceOfState(s);
  if (!s.BrowsersUnmanaged) return text;
  if (!text.empty()) text += " ";
  return text +
         "Vorel couldn't turn off a web browser's own secure DNS on this computer, so that browser may look up "
         "names around Vorel.";
}

namespace {

std::string guidanceOfState(const Status &s) {
  if (s.Paused && s.PauseUntil > 0) {
    return "Nothing is blocked on this computer while paused. Vorel turns back "
           "on by itself at the time above, or "
           "choose Turn back on now.";
  }
  if (s.Paused && s.PauseUnreported) {
    return "Filtering is off on this computer. Choose Resume when you're ready "
           "— that isn't emailed.";
  }
  if (s.Paused) {
    return "Filtering is off on this computer. If you have an accountability "
           "partner, Vorel is emailing them. "
           "Choose Resume when you're ready — that isn't emailed.";
  }
  if (s.DNSDrifted) {
    return "Another program changed this computer's network settings, so "
           "lookups aren't reaching Vorel. A VPN or a "
           "second filtering app is the usual cause. Close it, then choose "
           "Reconnect Vorel. Nothing is being blocked "
           "or counted meanwhile.";
  }
  if (s.FailOpen) {
    return "Vorel's servers can't be reached right now — often hotel or "
           "airport Wi-Fi before you've signed in. The "
           "internet keeps working, unfiltered. Once you're back online, Vorel "
           "takes over again by itself within a "
           "minute or two. You don't need to do anything.";
  }
  if (s.Protected) return "";
  return "A few lookups went out unfiltered in the last minute, usually a "
         "brief network hiccup. It clears on its "
         "own; if this line stays for more than a few minutes, tell us.";
}

}  // namespace

bool OfferPause(const Status &s) { return s.Paired && !s.Disowned && (s.Protected || s.Paused); }

bool OfferTimedPause(const Status &s) { return OfferPause(s) && s.TimedPause && !s.Paused; }

bool OfferReconnect(const Status &s) { return s.Paired && !s.Disowned && !s.Paused && !s.Protected; }

std::pair<int64_t, bool> BlockedThisWeek(const Status &s) { return {s.Blocked7d, s.Blocked7dKnown}; }

std::string PauseClock(int64_t unixSeconds) {
  const LocalHourMinute at = localHourMinute(WallTime(std::chrono::seconds(unixSeconds)));
  const int hour = at.hour % 12;
  return fmt::format("{}:{:02d} {}", hour == 0 ? 12 : hour, at.minute, at.hour < 12 ? "AM" : "PM");
}

namespace {
std::string part(int64_t n, const char *unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); }
}  // namespace

std::string humanUptime(std::chrono::seconds span) {
  const int64_t minutes = span.count() / 60;
  const int64_t hours = minutes / 60;
  const int64_t days = hours / 24;
  if (minutes < 1) return "less than a minute";
  if (hours < 1) return part(minutes, "minute");
  if (days < 1)
    return minutes % 60 == 0 ? part(hours, "hour") : part(hours, "hour") + ", " + part(minutes % 60, "minute");
  return hours % 24 == 0 ? part(days, "day") : part(days, "day") + ", " + part(hours % 24, "hour");
}

std::string groupThousands(int64_t n) {
  // Through the unsigned magnitude, so the most negative value has a text too.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace vorel
