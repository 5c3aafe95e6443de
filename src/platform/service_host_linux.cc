/*
 * Runs the shared handler under systemd, passing its running and stop-pending states on as
 * datagrams to the socket named in NOTIFY_SOCKET. hostService refuses to run without that
 * variable, but later sends are best effort: a failed one is dropped and the service carries on.
 * The shutdown query stands apart and asks systemctl.
 */
#include "platform/service_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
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
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  // Staying below the full size keeps a terminating zero from the cleared struct.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Counts only the name's own bytes, because in an abstract name trailing zeros would be part of
  // it: "@ab" gives the offset plus 3.
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size);
  ::close(fd);
}

}  // namespace

Result<uint32_t> hostService(const std::string&, ServiceEvents& events, const ServiceBody& body) {
  if (Error err = checkStartedByServiceManager()) return err;
  auto report = [](const ServiceStatus& status) {
    if (status.state == ServiceState::kRunning) notifyServiceManager("READY=1");
    if (status.state == ServiceState::kStopPending) notifyServiceManager("STOPPING=1");
  };
  return executeService(events, report, body);
}

bool systemShuttingDown() {
  // systemd reports "stopping" from the moment a shutdown starts; a plain `systemctl stop voreld`
  // leaves the system "running" (or "degraded").
  FILE* out = ::popen("systemctl is-system-running 2>/dev/null", "r");
  if (!out) return false;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  ::pclose(out);
  std::string state(buf, n);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  // Judged by the text, since systemctl also exits non-zero for states such as "degraded".
  return state == "stopping";
}

}  // namespace vorel
