#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/command.h"

extern char** environ;

namespace vorel {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads the pipe until the tool closes it or the deadline passes; false on the deadline.
bool readAll(int fd, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the tool to end within the deadline, killing it when it does not; the exit status
// as waitpid reports it, or nullopt when it had to be killed.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

CommandOutput runProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  CommandOutput result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = errnoError("pipe", args[0], errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Nothing else of ours reaches the tool. Asio opens sockets without close-on-exec, so a tool
  // started during a drift check would otherwise hold the DNS listeners' sockets (and every other
  // one) while it runs: a proxy replaced meanwhile could not bind port 53 again, and the agent,
  // finding its listeners gone, stopped.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    result.err = errnoError("start", args[0], rc);
    return result;
  }
  Clock::time_point deadline = Clock::now() + limit;
  bool finished = readAll(fds[0], result.output, deadline);
  ::close(fds[0]);
  std::optional<int> status = reap(pid, finished ? deadline : Clock::now());
  if (!finished || !status) {
    result.err = commandTimeoutError(args[0], limit);
  } else if (WIFSIGNALED(*status)) {
    result.err = errorf("{} ended by signal {}", args[0], WTERMSIG(*status));
  } else if (WEXITSTATUS(*status) != 0) {
    result.err = exitStatusError(WEXITSTATUS(*status));
  }
  return result;
}

}  // namespace vorel
