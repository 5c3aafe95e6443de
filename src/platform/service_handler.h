// The agent's service handler: what it tells the service manager and how it turns the manager's
// controls into a stop of the daemon. The same logic serves Windows' service control dispatcher
// and a systemd Type=notify unit; each host only translates the states and controls.
//
//   start-pending → running (accepting Stop and Shutdown) → stop-pending (wait hint 45 s) → stopped
//   with exit code 0; or running → stopped with exit code 1 when the daemon ends by itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace vorel {

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };
enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

struct ServiceStatus {
  ServiceState state = ServiceState::kStartPending;
  bool acceptsStop = false;  // Stop and Shutdown controls are accepted
  uint32_t waitHintMs = 0;
  uint32_t exitCode = 0;
};

inline constexpr uint32_t kStopWaitHintMs = 45000;
// The daemon's stop causes, as the daemon reads them (plain stop, system shutdown).
inline constexpr int kServiceStopPlain = 0;
inline constexpr int kServiceStopShutdown = 2;

// What the handler waits on: the manager's controls and the daemon's end, from any thread.
class ServiceEvents {
 public:
  struct Event {
    bool daemonEnded = false;
    ServiceControl control = ServiceControl::kOther;
  };
  void control(ServiceControl c);
  void daemonEnded();
  Event next();  // blocks until an event is there

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
};

// The daemon as the handler drives it.
struct ServiceBody {
  std::function<void()> start;                // runs the daemon; its end must reach events.daemonEnded()
  std::function<void(int stopCause)> stop;    // records the cause, then releases the daemon's stop signal
  std::function<void()> waitEnded;            // waits for the daemon to end, without a time limit
  // Windows: how long the process may outlive its report that the service stopped (see hostService).
  std::chrono::milliseconds endProcessAfterStop{std::chrono::seconds(10)};
};

// Runs the handler until the service is to stop; returns its exit code. `report` is called with
// every state change (and again for Interrogate).
uint32_t executeService(ServiceEvents& events, const std::function<void(const ServiceStatus&)>& report,
                        const ServiceBody& body);

}  // namespace vorel
