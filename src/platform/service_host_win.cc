// The Windows service control dispatcher around the shared handler. The dispatcher's callbacks
// carry no context, so the one hosted service lives in a file-level slot; a process hosts at most
// one service.
#include <windows.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "platform/service_host.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

struct Hosted {
  std::wstring name;
  ServiceEvents* events = nullptr;
  const ServiceBody* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  DWORD checkPoint = 0;
  uint32_t exitCode = 1;
};
Hosted g_hosted;

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      g_hosted.events->control(ServiceControl::kStop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      g_hosted.events->control(ServiceControl::kShutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      g_hosted.events->control(ServiceControl::kInterrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report(const ServiceStatus& s) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (s.state) {
    case ServiceState::kStartPending: status.dwCurrentState = SERVICE_START_PENDING; break;
    case ServiceState::kRunning: status.dwCurrentState = SERVICE_RUNNING; break;
    case ServiceState::kStopPending: status.dwCurrentState = SERVICE_STOP_PENDING; break;
    case ServiceState::kStopped: status.dwCurrentState = SERVICE_STOPPED; break;
  }
  status.dwControlsAccepted = s.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = s.exitCode;
  status.dwWaitHint = s.waitHintMs;
  bool pending = s.state == ServiceState::kStartPending || s.state == ServiceState::kStopPending;
  status.dwCheckPoint = pending ? ++g_hosted.checkPoint : 0;
  ::SetServiceStatus(g_hosted.handle, &status);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  g_hosted.handle = ::RegisterServiceCtrlHandlerExW(g_hosted.name.c_str(), onControl, nullptr);
  if (!g_hosted.handle) return;
  g_hosted.exitCode = executeService(*g_hosted.events, report, *g_hosted.body);
  report(ServiceStatus{.state = ServiceState::kStopped, .exitCode = g_hosted.exitCode});
  // The service manager takes a service that reported itself stopped for ended and waits for
  // nothing more, yet until the process is gone its files stay locked and a service marked for
  // deletion stays registered, to be started again at the next boot. So whatever still holds the
  // process up after the stop (a teardown wait that never ends) is cut short.
  std::thread([limit = g_hosted.body->endProcessAfterStop, code = g_hosted.exitCode] {
    std::this_thread::sleep_for(limit);
    logf("[agent] the process was still running {} s after the service stopped; ending it",
         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    ::TerminateProcess(::GetCurrentProcess(), code);
  }).detach();
}

}  // namespace

Result<uint32_t> hostService(const std::string& name, ServiceEvents& events, const ServiceBody& body) {
  static std::atomic<bool> hosting{false};
  if (hosting.exchange(true)) return makeError("a service is hosted by this process already");
  g_hosted.name = win::widen(name);
  g_hosted.events = &events;
  g_hosted.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{g_hosted.name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has reported itself stopped; fails at once when the process was not
  // started by the service control manager.
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD code = ::GetLastError();
    hosting = false;
    return win::systemError("start the service dispatcher for", name, code);
  }
  return g_hosted.exitCode;
}

bool systemShuttingDown() { return false; }  // Windows says so with the Shutdown control

// The handler reported "running" already, and the service control manager keeps no status line
// and watches no loop.
void reportServiceServing(std::string_view) {}
void reportServiceStatus(std::string_view) {}
std::optional<std::chrono::microseconds> serviceWatchdogEvery() { return std::nullopt; }
void pingServiceWatchdog() {}

}  // namespace vorel
