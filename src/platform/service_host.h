// The service manager as the agent's service handler sees it: whether it started us, telling it our
// state, and whether the operating system is shutting down (a stop then leaves DNS pointed here).
// On Linux the manager is systemd with a Type=notify unit; the Windows form is the service
// control dispatcher.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vorel {

// An error when this process was not started by the service manager.
Error checkStartedByServiceManager();

// Reports a state change ("READY=1", "STOPPING=1"); errors are ignored, as there is nobody to tell.
void notifyServiceManager(std::string_view state);

// Whether the operating system is on its way down.
bool systemShuttingDown();

}  // namespace vorel
