/*
 * Connects service install and uninstall to the real system: each call builds its own operations
 * (command runner, elevation check, blocking sleep of the calling thread) and returns the
 * resulting Error unchanged.
 */
#include "platform/elevation.h"
#include "platform/service_registration.h"

#include <thread>

namespace vorel {

ServiceOps systemServiceOps() {
  ServiceOps ops;
  ops.run = [](const std::vector<std::string>& args) { return runCommand(args); };
  ops.isElevated = isElevated;
  ops.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return ops;
}

Error InstallService(const std::string& exePath) { return scInstallService(systemServiceOps(), exePath); }
Error UninstallService() { return scUninstallService(systemServiceOps()); }

}  // namespace vorel
