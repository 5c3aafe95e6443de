#include "platform/service_registration.h"

#include "platform/elevation.h"
#include "platform/systemd_unit.h"

namespace vorel {
namespace {

// Runs one step, turning a failure into "<what>: <error> (<output>)".
Error step(const ServiceOps& ops, std::string_view what, const std::vector<std::string>& args) {
  CommandOutput out = ops.run(args);
  if (!out.err) return Error();
  return wrapf(out.err, "{}: {} ({})", what, out.err, out.output);
}

// The path as a double-quoted string with backslashes and quotes escaped: how sc.exe's binPath
// keeps a path with spaces as one word.
std::string quotedPath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Asks `sc query` until `done` holds for its answer, pausing between questions; false once the
// time left is spent.
bool scWaitFor(const ServiceOps& ops, std::chrono::milliseconds& left, bool (*done)(const CommandOutput&)) {
  constexpr auto kPoll = std::chrono::milliseconds(500);
  for (;;) {
    if (done(ops.run({"sc.exe", "query", kServiceName}))) return true;
    if (left <= std::chrono::milliseconds(0)) return false;
    ops.sleep(kPoll);
    left -= kPoll;
  }
}

}  // namespace

std::string serviceCommandLine(std::string_view exePath) { return quotedPath(exePath) + " run --service"; }

Error scInstallService(const ServiceOps& ops, const std::string& exePath) {
  if (!ops.isElevated()) return notElevatedError();
  const std::string commandLine = serviceCommandLine(exePath);
  CommandOutput created = ops.run({"sc.exe", "create", kServiceName, "binPath=", commandLine, "start=", "auto",
                                   "DisplayName=", kServiceDisplayName});
  // A service that exists already (the installer package registers it) is repaired rather than
  // refused: its configuration is set again below and it is started.
  if (created.err && exitStatusOf(created.err) != kScServiceExists &&
      ops.presence() == ServicePresence::kMissing) {
    return wrapf(created.err, "sc create: {} ({})", created.err, created.output);
  }
  if (Error err = ops.configure(commandLine)) return wrapf(err, "configure the service: {}", err);
  // Starting is asynchronous: the service may still be starting when this returns.
  CommandOutput started = ops.run({"sc.exe", "start", kServiceName});
  if (started.err && exitStatusOf(started.err) != kScServiceAlreadyRunning &&
      ops.presence() != ServicePresence::kRunning) {
    return wrapf(started.err, "sc start: {} ({})", started.err, started.output);
  }
  return Error();
}

Error scUninstallService(const ServiceOps& ops) {
  if (!ops.isElevated()) return notElevatedError();
  // Stopped already or missing is fine.
  (void)ops.run({"sc.exe", "stop", kServiceName});
  // sc stop returns once the stop is asked for, while the agent may still be handing DNS back, and
  // sc delete only marks the service: the service manager removes it once its process has exited.
  // Waiting for both means uninstall returns with the agent ended, its files free for the installer
  // to remove and nothing left registered to start at the next boot. A service that outlasts the
  // wait is still removed by the service manager when it ends.
  std::chrono::milliseconds left = kServiceStopWait;
  (void)scWaitFor(ops, left,
                  [](const CommandOutput& out) { return out.err || out.output.find("STOPPED") != std::string::npos; });
  Error err = step(ops, "sc delete", {"sc.exe", "delete", kServiceName});
  if (err) return scServiceMissing(err) ? Error() : err;
  (void)scWaitFor(ops, left, [](const CommandOutput& out) { return bool(out.err); });  // gone
  return Error();
}

bool scServiceMissing(const Error& err) {
  constexpr long kServiceDoesNotExist = 1060;
  std::optional<long> status = exitStatusOf(err);
  return status && *status == kServiceDoesNotExist;
}

std::string systemdExecPath(std::string_view path) {
  const bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._+-") == std::string_view::npos;
  if (plain) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

std::string systemdUnit(std::string_view exePath) {
  std::string unit = kPackagedSystemdUnit;
  const std::string packaged = std::string("\nExecStart=") + kPackagedExecutable + " ";
  const size_t at = unit.find(packaged);
  // The unit file is part of the build; its ExecStart line is checked by the tests.
  if (at == std::string::npos) return unit;
  unit.replace(at + std::string_view("\nExecStart=").size(), std::string_view(kPackagedExecutable).size(),
               systemdExecPath(exePath));
  // A program run from a home or temporary folder (a developer's build) must stay reachable
  // through the hardening that hides those folders.
  auto under = [&](std::string_view folder) { return exePath.substr(0, folder.size()) == folder; };
  auto relax = [&](std::string_view line, std::string_view instead) {
    if (size_t pos = unit.find(line); pos != std::string::npos) unit.replace(pos, line.size(), instead);
  };
  if (under("/home/") || under("/root/") || under("/run/user/")) relax("\nProtectHome=yes\n", "\nProtectHome=read-only\n");
  if (under("/tmp/") || under("/var/tmp/")) relax("\nPrivateTmp=yes\n", "\nPrivateTmp=no\n");
  return unit;
}

Error systemdInstallService(const ServiceOps& ops, const std::string& exePath) {
  if (!ops.isElevated()) return notElevatedError();
  // Like sc create, an existing registration is an error rather than silently replaced.
  if (ops.unitExists(ops.unitPath)) return errorf("install unit: {} already exists", ops.unitPath);
  // Installed by the package: its unit is the registration, and a second one in /etc would shadow
  // it (and outlive the package's removal).
  if (!ops.packagedUnitPath.empty() && ops.unitExists(ops.packagedUnitPath)) {
    return step(ops, "systemctl enable", {"systemctl", "enable", "--now", "voreld.service"});
  }
  if (Error err = ops.writeUnit(ops.unitPath, systemdUnit(exePath))) return wrapf(err, "install unit: {}", err);
  if (Error err = step(ops, "systemctl daemon-reload", {"systemctl", "daemon-reload"})) return err;
  return step(ops, "systemctl enable", {"systemctl", "enable", "--now", "voreld.service"});
}

Error systemdUninstallService(const ServiceOps& ops) {
  if (!ops.isElevated()) return notElevatedError();
  if (!ops.unitExists(ops.unitPath)) {
    // The package's unit is the package's to remove; the service is stopped and left disabled.
    if (!ops.packagedUnitPath.empty() && ops.unitExists(ops.packagedUnitPath)) {
      (void)ops.run({"systemctl", "disable", "--now", "voreld.service"});
    }
    return Error();  // nothing registered of ours
  }
  // Like sc stop, the outcome is ignored: the unit may be stopped or failed already.
  (void)ops.run({"systemctl", "disable", "--now", "voreld.service"});
  if (Error err = ops.removeUnit(ops.unitPath)) return wrapf(err, "remove unit: {}", err);
  return step(ops, "systemctl daemon-reload", {"systemctl", "daemon-reload"});
}

}  // namespace vorel
