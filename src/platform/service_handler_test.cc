/*
 * Drives executeService against a recorded daemon and compares whole lists of reports and calls,
 * so a missing, extra or reordered one fails. The scripted runs queue their events before the
 * handler starts, which keeps them on one thread with a fixed order. The blocking wait of
 * ServiceEvents is tested apart, with a second thread.
 */
#include "platform/service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vorel {
namespace {

using ::testing::ElementsAre;

std::string describe(const ServiceStatus& s) {
  // Indexed by the enum's value, so the order must match ServiceState's declaration.
  const char* names[] = {"start-pending", "running", "stop-pending", "stopped"};
  std::string out = names[static_cast<int>(s.state)];
  if (s.acceptsStop) out += " accepts-stop";
  if (s.waitHintMs) out += " hint=" + std::to_string(s.waitHintMs);
  return out;
}

// Feeds the handler a script of controls and records what it reported and did to the daemon.
struct HandlerRun {
  std::vector<std::string> reports;
  std::vector<std::string> daemon;
  // A value executeService does not return, so a check cannot pass on the default.
  uint32_t exitCode = 99;

  // The script must hold a Stop or Shutdown, or the daemon must end by itself; otherwise next()
  // blocks forever on the drained queue.
  HandlerRun(std::vector<ServiceControl> controls, bool daemonEndsByItself) {
    ServiceEvents events;
    for (ServiceControl c : controls) events.control(c);
    if (daemonEndsByItself) events.daemonEnded();
    ServiceBody body{
        .start = [this] { daemon.push_back("start"); },
        .stop = [this](int cause) { daemon.push_back("stop cause " + std::to_string(cause)); },
        .waitEnded = [this] { daemon.push_back("ended"); },
    };
    exitCode = executeService(events, [this](const ServiceStatus& s) { reports.push_back(describe(s)); }, body);
  }
};

TEST(ExecuteService, StopAndShutdownStopTheDaemonWithTheirCauses) {
  HandlerRun stop({ServiceControl::kInterrogate, ServiceControl::kOther, ServiceControl::kStop}, false);
  EXPECT_THAT(stop.reports, ElementsAre("start-pending", "running accepts-stop", "running accepts-stop",
                                        "stop-pending hint=45000"));
  EXPECT_THAT(stop.daemon, ElementsAre("start", "stop cause 0", "ended"));
  EXPECT_EQ(stop.exitCode, 0u);

  // The loop leaves at Shutdown, so the Stop behind it stays queued and cause 2 stands.
  HandlerRun shutdown({ServiceControl::kShutdown, ServiceControl::kStop}, false);
  EXPECT_THAT(shutdown.daemon, ElementsAre("start", "stop cause 2", "ended")) << "the first control decides";
  EXPECT_EQ(shutdown.exitCode, 0u);
}

TEST(ExecuteService, ADaemonThatEndsByItselfIsAFailedServiceAndIsNotStopped) {
  HandlerRun ended({}, true);
  EXPECT_THAT(ended.reports, ElementsAre("start-pending", "running accepts-stop"));
  EXPECT_THAT(ended.daemon, ElementsAre("start"));
  EXPECT_EQ(ended.exitCode, 1u);
}

TEST(ServiceEvents, AnEventFromAnotherThreadWakesTheHandler) {
  ServiceEvents events;
  std::thread t([&] {
    // Gives next() time to be waiting already; if the event comes first, it is queued and the test
    // still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events.control(ServiceControl::kStop);
  });
  ServiceEvents::Event e = events.next();
  t.join();
  EXPECT_FALSE(e.daemonEnded);
  EXPECT_EQ(e.control, ServiceControl::kStop);
}

}  // namespace
}  // namespace vorel
