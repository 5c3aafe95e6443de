#include <windows.h>

#include <thread>

#include "platform/elevation.h"
#include "platform/service_registration.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

// A service manager handle closed on every way out.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

Error configureWithServiceManager(const std::string& commandLine) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.h) return win::systemError("open", "the service manager", ::GetLastError());
  const std::wstring name = win::widen(kServiceName);
  // SERVICE_START too: failure actions that restart the service are refused (access denied) on a
  // handle that could not start it itself. wine does not check this.
  ScHandle service(
      ::OpenServiceW(manager.h, name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START));
  if (!service.h) return win::systemError("open the service", kServiceName, ::GetLastError());

  std::wstring path = win::widen(commandLine);
  std::wstring display = win::widen(kServiceDisplayName);
  if (!::ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
    return win::systemError("change the configuration of", kServiceName, ::GetLastError());
  }
  std::wstring text = win::widen(kServiceDescription);
  SERVICE_DESCRIPTIONW description{text.data()};
  if (!::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return win::systemError("set the description of", kServiceName, ::GetLastError());
  }
  // A restart needs no more rights than the service manager's own: no SC_ACTION_REBOOT, no command.
  SC_ACTION actions[kServiceRestarts];
  for (SC_ACTION& a : actions) {
    a.Type = SC_ACTION_RESTART;
    a.Delay = static_cast<DWORD>(std::chrono::milliseconds(kServiceRestartDelay).count());
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(std::chrono::seconds(kServiceFailureReset).count());
  failure.cActions = kServiceRestarts;
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return win::systemError("set the recovery of", kServiceName, ::GetLastError());
  }
  // The agent reports itself stopped with exit code 1 when its DNS listeners die; without this flag
  // only a process that ended without a report counts as failed.
  // (wine 8's service manager does not know the setting: ERROR_INVALID_LEVEL, left as it is.)
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      ::GetLastError() != ERROR_INVALID_LEVEL) {
    return win::systemError("set the recovery of", kServiceName, ::GetLastError());
  }
  return Error();
}

ServicePresence presenceFromServiceManager() {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.h) return ServicePresence::kMissing;
  const std::wstring name = win::widen(kServiceName);
  ScHandle service(::OpenServiceW(manager.h, name.c_str(), SERVICE_QUERY_STATUS));
  // Any answer but "no such service" means it is there (access denied included).
  if (!service.h) {
    return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ServicePresence::kMissing : ServicePresence::kStopped;
  }
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service.h, &status)) return ServicePresence::kStopped;
  return status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING
             ? ServicePresence::kRunning
             : ServicePresence::kStopped;
}

}  // namespace

ServiceOps systemServiceOps() {
  ServiceOps ops;
  ops.run = [](const std::vector<std::string>& args) { return runCommand(args); };
  ops.isElevated = isElevated;
  ops.configure = configureWithServiceManager;
  ops.presence = presenceFromServiceManager;
  ops.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return ops;
}

Error InstallService(const std::string& exePath) { return scInstallService(systemServiceOps(), exePath); }
Error UninstallService() { return scUninstallService(systemServiceOps()); }

}  // namespace vorel
