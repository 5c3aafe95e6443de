// The words and offers every surface shows for a status record: the status
// page, the command line's `status` and `pause` output, and the tray's tooltip
// and menu. One set of functions keeps the three saying the same thing about
// the same state. They read only the record they are given, so a record decoded
// from /status.json is worded exactly like one built in the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "local/records.h"

namespace vorel {

// One short line naming the state.
std::string Headline(const Status &s);
// What the state means and what to do about it; empty when there is nothing to
// say (protected, unpaired, removed from the account).
std::string Guidance(const Status &s);

bool OfferPause(const Status &s);
bool OfferTimedPause(const Status &s);
bool OfferReconnect(const Status &s);
// The blocked count of the last 7 days and whether it is known; show a number
// only when known.
std::pair<int64_t, bool> BlockedThisWeek(const Status &s);

// A Unix time as this computer's local clock time: "1:05 PM", "12:30 AM".
std::string PauseClock(int64_t unixSeconds);
// A span in words, cut down to whole units: "less than a minute", "59 minutes",
// "1 hour, 1 minute", "2 days".
std::string humanUptime(std::chrono::seconds span);
// "1,234,567"; "-1,234".
std::string groupThousands(int64_t n);

}  // namespace vorel
