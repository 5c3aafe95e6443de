// Registering the agent as a system service that starts with the computer, and removing it.
//
// Windows goes through sc.exe (its messages and exit codes are what the user sees); Linux writes a
// systemd unit and drives systemctl. Both are plans over the replaceable run-a-command operation,
// so the sequences and their error texts are tested anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/command.h"

namespace vorel {

inline constexpr char kServiceName[] = "voreld";
inline constexpr char kServiceDisplayName[] = "Vorel DNS Agent";
inline constexpr char kServiceDescription[] =
    "Routes this computer's DNS through Vorel. If you have an accountability partner, removing Vorel emails them.";

// What the service's recovery is set to: a crashed agent (or one that ended by itself with an
// error) is started again after kServiceRestartDelay, kServiceRestarts times; the count starts over
// after a day without failures.
inline constexpr std::chrono::seconds kServiceRestartDelay{5};
inline constexpr int kServiceRestarts = 3;
inline constexpr std::chrono::hours kServiceFailureReset{24};

// What the service manager says of the service: not registered, registered and stopped, or
// running (starting counts as running).
enum class ServicePresence { kMissing, kStopped, kRunning };

// The replaceable parts of registration.
struct ServiceOps {
  CommandRunner run;
  std::function<bool()> isElevated;
  // Windows only: gives the registered service the command line, automatic start, names,
  // description and recovery that InstallService sets, whoever registered it (this program or the
  // installer package). Through the service manager itself: sc.exe has no word for every part
  // (wine's has neither `config` nor `failureflag`).
  std::function<Error(const std::string& commandLine)> configure;
  // Windows only: asked when sc.exe fails, since its exit status alone does not always say why
  // (wine's sc.exe exits 1 for every failure, "exists" and "already running" included).
  std::function<ServicePresence()> presence;
  // Windows only: the pause between questions while a stopping service winds down.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Linux only: where the unit goes, and how files are written and removed there. Where the
  // Debian package has installed the unit (packagedUnitPath), that one is used and never written.
  std::string unitPath = "/etc/systemd/system/voreld.service";
  std::string packagedUnitPath = "/lib/systemd/system/voreld.service";
  std::function<Error(const std::string& path, const std::string& content)> writeUnit;
  std::function<Error(const std::string& path)> removeUnit;
  std::function<bool(const std::string& path)> unitExists;
};

// This system's production operations.
ServiceOps systemServiceOps();

// Registers and starts the service on this system.
Error InstallService(const std::string& exePath);
// Stops and removes it; a service that is not there is not an error.
Error UninstallService();

// --- Windows (sc.exe).

// The quoted executable path (backslashes doubled, quotes escaped) followed by " run --service".
std::string serviceCommandLine(std::string_view exePath);
// Registers the service, or repairs one that exists already (the installer package registers it):
// either way it is configured and started, and one already running is left running.
Error scInstallService(const ServiceOps& ops, const std::string& exePath);
// Stops the service and deletes it, waiting up to kServiceStopWait in all for it to end and go.
Error scUninstallService(const ServiceOps& ops);
inline constexpr std::chrono::seconds kServiceStopWait{60};
// The error carries sc.exe's exit status 1060: the service does not exist.
bool scServiceMissing(const Error& err);
inline constexpr long kScServiceExists = 1073;          // ERROR_SERVICE_EXISTS
inline constexpr long kScServiceAlreadyRunning = 1056;  // ERROR_SERVICE_ALREADY_RUNNING

// --- Linux (systemd).

// Where the Debian package puts the agent; the packaged unit's ExecStart names it.
inline constexpr char kPackagedExecutable[] = "/usr/sbin/voreld";
// The unit (packaging/voreld.service, compiled in): Type=notify with a watchdog, started at boot,
// restarted when it fails, hardened. Its ExecStart names `exePath`; for kPackagedExecutable the
// text is the packaged file's, byte for byte.
std::string systemdUnit(std::string_view exePath);
// `path` as one word of an ExecStart= line: as it stands when it holds only plain characters,
// else double-quoted with backslashes and quotes escaped, and "%" and "$" doubled (systemd's
// specifiers and variables).
std::string systemdExecPath(std::string_view path);
Error systemdInstallService(const ServiceOps& ops, const std::string& exePath);
Error systemdUninstallService(const ServiceOps& ops);

}  // namespace vorel
