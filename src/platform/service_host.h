// Hosting the agent under the system's service manager: Windows' service control dispatcher, or
// systemd with a Type=notify unit. Both run the same handler (service_handler.h); a host only
// carries its reports to the manager and the manager's controls to the handler.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/service_handler.h"

namespace vorel {

// Runs the handler for the service `name` until the service is to stop and returns its exit code;
// an error when this process was not started by the service manager. On Windows the manager's
// controls reach `events` through the dispatcher; under systemd the caller feeds its termination
// signal into `events` (see systemShuttingDown). On Windows a process still there
// `body.endProcessAfterStop` after reporting the service stopped is ended then, with the exit code.
Result<uint32_t> hostService(const std::string& name, ServiceEvents& events, const ServiceBody& body);

// Whether the operating system is on its way down (a stop then leaves DNS pointed here). Windows
// tells this with its Shutdown control; systemd only through its own state.
bool systemShuttingDown();

}  // namespace vorel
