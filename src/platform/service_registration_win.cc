#include "platform/elevation.h"
#include "platform/service_registration.h"

namespace vorel {

ServiceOps systemServiceOps() {
  ServiceOps ops;
  ops.run = [](const std::vector<std::string>& args) { return runCommand(args); };
  ops.isElevated = isElevated;
  return ops;
}

Error InstallService(const std::string& exePath) { return scInstallService(systemServiceOps(), exePath); }
Error UninstallService() { return scUninstallService(systemServiceOps()); }

}  // namespace vorel
