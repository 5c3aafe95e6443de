// Hosting the agent under the system's service manager: Windows' service control dispatcher, or
// systemd with a Type=notify unit. Both run the same handler (service_handler.h); a host only
// carries its reports to the manager and the manager's controls to the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/service_handler.h"

namespace vorel {

// Runs the handler for the service `name` until the service is to stop and returns its exit code;
// an error when this process was not started by the service manager. On Windows the manager's
// controls reach `events` through the dispatcher; under systemd the caller feeds its termination
// signal into `events` (see systemShuttingDown). On Windows a process still there
// `body.endProcessAfterStop` after reporting the service stopped is ended then, with the exit code.
Result<uint32_t> hostService(const std::string& name, ServiceEvents& events, const ServiceBody& body);

// Tells the service manager that the service now serves, with a one-line status. systemd hears
// READY=1 here (a Type=notify unit is "active" only from then on, so what is ordered after it waits
// for the listeners, not for the process); Windows was told "running" by the handler already.
void reportServiceServing(std::string_view status);
// A new one-line status (systemd: STATUS=, shown by `systemctl status`); Windows has no such line.
void reportServiceStatus(std::string_view status);
// How often the service manager wants to hear from the service's event loop (systemd: half of
// WatchdogSec=); none when nothing watches it, as on Windows.
std::optional<std::chrono::microseconds> serviceWatchdogEvery();
void pingServiceWatchdog();

// Whether the operating system is on its way down (a stop then leaves DNS pointed here). Windows
// tells this with its Shutdown control; systemd only through its own state.
bool systemShuttingDown();

}  // namespace vorel
