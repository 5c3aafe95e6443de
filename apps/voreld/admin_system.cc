// The administrator's verbs wired to this computer: the agent's local API, the filtering service,
// the configuration in the data folder, and the platform's DNS control and service registration.
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "admin.h"
#include "agent/daemon.h"
#include "agent/dns_guard.h"
#include "base/asio.h"
#include "base/files.h"
#include "local/local_client.h"
#include "platform/elevation.h"
#include "platform/executable.h"
#include "platform/service_registration.h"
#include "service/server_client.h"

namespace vorel::voreld {
namespace {

// How long install waits for the service it started to answer as a paired agent, and how long
// each look may take. A healthy start answers within a second; the rest is room for a slow disk.
constexpr std::chrono::seconds kAgentStartLimit{15};
constexpr std::chrono::seconds kAgentLookLimit{2};
constexpr std::chrono::milliseconds kAgentLookEvery{250};

// A task's result when it ended with an exception instead of a value.
template <typename T>
T failed(Error err) {
  if constexpr (std::is_constructible_v<T, Error>) {
    return T(std::move(err));
  } else if constexpr (std::is_same_v<T, std::pair<bool, Error>>) {
    return T{false, std::move(err)};
  } else {
    return T{};
  }
}

// Runs one coroutine to its end on an event loop of its own, on this thread. Each task here is
// bounded by its client's time limit (30 s for the local API, 15 s a request for the service), so
// the loop ends; an exception that ends the task becomes its error. The value travels in an
// optional because co_spawn's completion needs a default-constructible one, and Result is not.
template <typename T>
T runTask(std::function<asio::awaitable<std::optional<T>>()> task) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown, std::optional<T> value) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        out.emplace(failed<T>(errorf("unexpected failure: {}", e.what())));
      } catch (...) {
        out.emplace(failed<T>(makeError("unexpected failure")));
      }
    } else {
      out = std::move(value);
    }
    work.reset();
    io.stop();
  });
  io.run();
  return std::move(*out);
}

// One call of the local API's client.
template <typename T>
T runLocal(std::function<asio::awaitable<T>(LocalClient&)> call,
           std::shared_ptr<LocalHttpClient> http = newLocalHttpClient()) {
  return runTask<T>([call = std::move(call), http = std::move(http)]() -> asio::awaitable<std::optional<T>> {
    LocalClient client(kLocalBase, http);
    T value = co_await call(client);
    co_return std::optional<T>(std::move(value));
  });
}

AgentLink localAgent() {
  return AgentLink{
      .status = [] { return runLocal<Result<Status>>([](LocalClient& c) { return c.Status(); }); },
      .pair =
          [](const std::string& code, const std::string& server) {
            // Readable only with administrator rights: without them the agent pairs only with its
            // own service.
            Result<std::string> token = readFile(AdminTokenPath());
            return runLocal<Result<PairResponse>>([code, server, token = token ? *token : std::string()](
                                                      LocalClient& c) { return c.Pair(code, server, token); });
          },
      .setPaused =
          [](bool paused) {
            return runLocal<Result<PauseResponse>>([paused](LocalClient& c) { return c.SetPaused(paused); });
          },
      .pauseFor =
          [](int minutes) {
            return runLocal<Result<PauseResponse>>([minutes](LocalClient& c) { return c.PauseFor(minutes); });
          },
  };
}

Error waitForPairedAgent() {
  auto http = newLocalHttpClient(kAgentLookLimit);
  const auto deadline = std::chrono::steady_clock::now() + kAgentStartLimit;
  Error last = agentNotRunningError();
  for (;;) {
    Result<Status> status = runLocal<Result<Status>>([](LocalClient& c) { return c.Status(); }, http);
    if (status && status->Paired) return Error();
    last = status ? makeError("it answers, but without its configuration") : status.error();
    if (std::chrono::steady_clock::now() + kAgentLookEvery >= deadline) {
      return wrapf(last, "no paired agent answered within {}s: {}", kAgentStartLimit.count(), last);
    }
    std::this_thread::sleep_for(kAgentLookEvery);
  }
}

}  // namespace

AdminOps systemAdminOps() {
  const DnsControl& dns = systemDnsControl();
  return AdminOps{
      .texts = &platformTexts(),
      .agent = localAgent(),
      .load = [] { return Load(); },
      .save = [](const Config& cfg) { return cfg.Save(); },
      .configPath = Path(),
      .uninstallMarker = UninstallMarkerPath(),
      .pausedMarker = PausedMarkerPath(),
      .armedMarker = ProbeArmedMarkerPath(),
      .writeFile = [](const std::string& path,
                      std::string_view content) { return writeFileAtomic(path, content, kFileMode); },
      .removeFile = [](const std::string& path) { return vorel::removeFile(path); },
      .defaultServer = build::kDefaultServiceHost,
      .deviceName = [] { return hostnameOr("my computer"); },
      .generateIdentity = []() -> Result<NewIdentity> {
        Result<Identity> id = GenerateIdentity();
        if (!id) return id.error();
        return NewIdentity{.uuid = id->uuid, .apiKey = id->apiKey};
      },
      .redeem =
          [](const Config& cfg, const std::string& code, const std::string& name) {
            return runTask<Result<uint16_t>>([&]() -> asio::awaitable<std::optional<Result<uint16_t>>> {
              Result<uint16_t> categories = co_await Redeem(cfg, code, name);
              co_return std::optional<Result<uint16_t>>(std::move(categories));
            });
          },
      .reportUninstall =
          [](const Config& cfg) {
            using Answer = std::pair<bool, Error>;
            return runTask<Answer>([&]() -> asio::awaitable<std::optional<Answer>> {
              Answer answer = co_await ReportUninstall(cfg);
              co_return std::optional<Answer>(std::move(answer));
            });
          },
      .isElevated = isElevated,
      .currentDNS = [&dns] { return dns.CurrentDNS(); },
      .pointDNS = [&dns] { return dns.PointDNSAtAgent(); },
      .referencesAgent = [&dns] { return dns.DNSReferencesAgent(); },
      .restoreDNS = [&dns] { return dns.RestoreDNS(); },
      .handBackDNS =
          [] {
            runTask<bool>([]() -> asio::awaitable<std::optional<bool>> {
              co_await handBackDNS();
              co_return true;
            });
          },
      .executablePath = executablePath,
      .installService = InstallService,
      .uninstallService = UninstallService,
      .setBrowserPolicies = [] { return applyBrowserPolicies(BrowserPolicyRecordPath()); },
      .clearBrowserPolicies = [] { return removeBrowserPolicies(BrowserPolicyRecordPath()); },
      .waitForAgent = waitForPairedAgent,
  };
}

}  // namespace vorel::voreld
