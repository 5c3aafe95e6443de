// What the agent tells systemd over $NOTIFY_SOCKET (sd_notify's datagram protocol, spoken here
// directly: libsystemd would add a shared library and its pages to a resident service): READY=1
// once it serves, STATUS= with its headline, WATCHDOG=1 from its event loop, STOPPING=1.
//
// The pieces that read the environment and build messages are pure, so they are tested anywhere;
// sending is Linux's (service_host_linux.cc).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorel {

// How often to ping the watchdog: half of WATCHDOG_USEC, when it is a positive number and
// WATCHDOG_PID (if given) is this process; none otherwise. Either text may be null (unset).
std::optional<std::chrono::microseconds> watchdogPingEvery(const char* watchdogUsec, const char* watchdogPid,
                                                           long selfPid);

// "STATUS=<text>": one line, so line breaks become spaces.
std::string notifyStatus(std::string_view text);

// Sends one datagram to the socket at `path` (a leading "@" names an abstract socket).
Error sendNotify(const std::string& path, std::string_view message);

}  // namespace vorel
