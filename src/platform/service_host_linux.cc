/*
 * Turns the agent's reports into systemd notifications and runs the shared handler for a unit
 * started by systemd. hostService first checks that the manager passed a socket, then runs the
 * handler on the calling thread until the service is to stop. Messages for the manager go through
 * notifyServiceManager, which takes the socket path from the environment at each call and leaves
 * the sending to sendNotify. No socket stays open between calls.
 */
#include "platform/service_host.h"

#include "platform/service_notify.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstddef>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vorel {
namespace {

Error checkStartedByServiceManager() {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || !*socketPath) {
    return makeError("not started by the service manager (NOTIFY_SOCKET is unset; run it through systemd, or run "
                     "`voreld run` in the foreground)");
  }
  return Error();
}

void notifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // Run in the foreground there is no socket, so a report does nothing instead of failing.
  if (!path || !*path) return;
  (void)sendNotify(path, state);  // the manager's loss: the service itself goes on
}

}  // namespace

Result<uint32_t> hostService(const std::string&, ServiceEvents& events, const ServiceBody& body) {
  if (Error err = checkStartedByServiceManager()) return err;
  // "Running" is not READY=1 here: that waits for reportServiceServing, once the listeners are up.
  auto report = [](const ServiceStatus& status) {
    // The other states send nothing: systemd sees the end of the service when the process exits.
    if (status.state == ServiceState::kStopPending) notifyServiceManager("STOPPING=1\nSTATUS=Stopping");
  };
  return executeService(events, report, body);
}

Error sendNotify(const std::string& path, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path must stay free: of its 108 bytes on Linux a path may fill 107, and the
  // zeroed address then ends the string.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return errorf("notify socket {}: bad path", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", path, errno);
  // The length covers just the path's own bytes. In an abstract name trailing zeros count too, so
  // passing the size of the whole struct would address a different socket.
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size);
  // Kept before close, which may overwrite errno.
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0) return errnoError("sendto", path, sendErrno);
  return Error();
}

void reportServiceServing(std::string_view status) {
  notifyServiceManager("READY=1\n" + notifyStatus(status));
}

void reportServiceStatus(std::string_view status) { notifyServiceManager(notifyStatus(status)); }

std::optional<std::chrono::microseconds> serviceWatchdogEvery() {
  return watchdogPingEvery(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
}

void pingServiceWatchdog() { notifyServiceManager("WATCHDOG=1"); }

bool systemShuttingDown() {
  // systemd reports "stopping" from the moment a shutdown starts; a plain `systemctl stop voreld`
  // leaves the system "running" (or "degraded").
  FILE* out = ::popen("systemctl is-system-running 2>/dev/null", "r");
  if (!out) return false;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  ::pclose(out);
  // The exit status is left aside, since systemctl also exits non-zero when it prints "stopping";
  // the printed word decides. Without systemctl the text is empty and the answer is false.
  std::string state(buf, n);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  return state == "stopping";
}

}  // namespace vorel
