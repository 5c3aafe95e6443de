/*
 * Binds the systemd plans to real commands, the elevation check and file operations, built afresh
 * for each install or uninstall.
 */
#include "base/files.h"
#include "platform/elevation.h"
#include "platform/service_registration.h"

namespace vorel {

ServiceOps systemServiceOps() {
  // The sleep operation stays empty because only the sc.exe plans call it; unitPath keeps its
  // default.
  ServiceOps ops;
  ops.run = [](const std::vector<std::string>& args) { return runCommand(args); };
  ops.isElevated = isElevated;
  ops.writeUnit = [](const std::string& path, const std::string& content) {
    return writeFileAtomic(path, content, 0644);  // systemd reads units as any user
  };
  ops.removeUnit = [](const std::string& path) { return removeFile(path); };
  ops.unitExists = [](const std::string& path) { return fileExists(path); };
  return ops;
}

Error InstallService(const std::string& exePath) { return systemdInstallService(systemServiceOps(), exePath); }
Error UninstallService() { return systemdUninstallService(systemServiceOps()); }

}  // namespace vorel
