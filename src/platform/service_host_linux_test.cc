/*
 * Calls the Linux reporting functions with a real datagram socket in the manager's place and
 * compares what arrives, byte for byte. The code under test finds its socket and watchdog settings
 * in the process environment, so the tests set those variables themselves and unset them
 * afterwards, which keeps one test's settings out of the next.
 */
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/service_host.h"
#include "platform/service_notify.h"

namespace vorel {
namespace {

// A datagram socket standing in for systemd's $NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    // The process id keeps test processes that run at the same time from binding the same path.
    dir_ = std::filesystem::temp_directory_path() / ("vorel-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A message that never comes makes recv fail after 5 s, and next() then returns "(nothing)",
    // so the test fails instead of hanging.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  std::string next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceHostLinux, TellsTheManagerOverItsSocket) {
  NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  reportServiceServing("Not paired");
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Not paired");
  reportServiceStatus("Protected");
  EXPECT_EQ(manager.next(), "STATUS=Protected");
  pingServiceWatchdog();
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  ::unsetenv("NOTIFY_SOCKET");
  pingServiceWatchdog();  // no manager: nothing sent, nothing fails
}

TEST(ServiceHostLinux, ASocketNobodyHoldsIsAnError) {
  EXPECT_TRUE(sendNotify("/nonexistent/vorel/notify", "READY=1"));
  // 200 characters do not fit sun_path, so the length check refuses them before a socket is
  // opened; the path above passes that check and fails in sendto.
  EXPECT_TRUE(sendNotify(std::string(200, 'x'), "READY=1"));
}

TEST(ServiceHostLinux, WatchdogIntervalFromTheEnvironment) {
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(serviceWatchdogEvery(), std::chrono::microseconds(15000000));
  ::setenv("WATCHDOG_PID", "1", 1);
  // The limit is still set, but it now names another process, so this one must not ping.
  EXPECT_EQ(serviceWatchdogEvery(), std::nullopt);
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(serviceWatchdogEvery(), std::nullopt);
}

}  // namespace
}  // namespace vorel
