// A service for the dispatcher's tests under wine: the shared handler around a stand-in daemon
// that writes what happens to it into a log file. Arguments: the service name, the log file, and
// optionally "--end-by-itself" for a daemon that ends on its own shortly after starting, or
// "--hang-after-stop" for a process that never ends by itself once the service stopped.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_host.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
std::string g_log;

void note(const std::string& line) {
  if (std::FILE* f = std::fopen(g_log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string name = argv[1];
  g_log = argv[2];
  bool endByItself = argc > 3 && std::string(argv[3]) == "--end-by-itself";
  bool hangAfterStop = argc > 3 && std::string(argv[3]) == "--hang-after-stop";
  vorel::ServiceEvents events;
  std::thread daemon;
  vorel::ServiceBody body{
      .start =
          [&] {
            note("start pid " + std::to_string(::GetCurrentProcessId()));
            daemon = std::thread([&] {
              std::unique_lock lock(g_mu);
              g_cv.wait_for(lock, std::chrono::milliseconds(endByItself ? 200 : 60000), [] { return g_stop; });
              lock.unlock();
              note("ended");
              events.daemonEnded();
            });
          },
      .stop =
          [&](int cause) {
            note("stop cause " + std::to_string(cause));
            std::lock_guard lock(g_mu);
            g_stop = true;
            g_cv.notify_all();
          },
      .waitEnded =
          [&] {
            while (!events.next().daemonEnded) {
            }
          },
  };
  if (hangAfterStop) body.endProcessAfterStop = std::chrono::seconds(1);
  auto code = vorel::hostService(name, events, body);
  if (daemon.joinable()) daemon.join();
  if (hangAfterStop) {
    note("hanging");
    ::Sleep(INFINITE);
  }
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().text().c_str());
    return 3;
  }
  note("exit code " + std::to_string(*code));
  return 0;
}
