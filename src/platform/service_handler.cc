#include "platform/service_handler.h"

namespace vorel {

void ServiceEvents::control(ServiceControl c) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Event{.daemonEnded = false, .control = c});
  }
  cv_.notify_one();
}

void ServiceEvents::daemonEnded() {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Event{.daemonEnded = true});
  }
  cv_.notify_one();
}

ServiceEvents::Event ServiceEvents::next() {
  std::unique_lock lock(mu_);
  // Waits for the manager or the daemon, whichever speaks first; both always speak eventually
  // (the manager stops every service at shutdown).
  cv_.wait(lock, [this] { return !queue_.empty(); });
  Event e = queue_.front();
  queue_.pop_front();
  return e;
}

uint32_t executeService(ServiceEvents& events, const std::function<void(const ServiceStatus&)>& report,
                        const ServiceBody& body) {
  ServiceStatus status{.state = ServiceState::kStartPending};
  report(status);
  body.start();
  status = ServiceStatus{.state = ServiceState::kRunning, .acceptsStop = true};
  report(status);
  int cause = kServiceStopPlain;
  for (bool stopping = false; !stopping;) {
    ServiceEvents::Event e = events.next();
    if (e.daemonEnded) return 1;  // ended by itself: a failed service; its error was logged already
    switch (e.control) {
      case ServiceControl::kInterrogate:
        report(status);
        break;
      case ServiceControl::kStop:
        cause = kServiceStopPlain;
        stopping = true;
        break;
      case ServiceControl::kShutdown:
        cause = kServiceStopShutdown;
        stopping = true;
        break;
      case ServiceControl::kOther:
        break;
    }
  }
  report(ServiceStatus{.state = ServiceState::kStopPending, .waitHintMs = kStopWaitHintMs});
  body.stop(cause);
  body.waitEnded();
  return 0;
}

}  // namespace vorel
