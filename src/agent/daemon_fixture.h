// Test support for the Daemon: a fixture that runs a daemon on the test thread's loop with its
// files in a temporary folder and its proxies on ephemeral loopback ports, and a fake filtering
// service API whose answers the test sets and whose requests it reads back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/daemon.h"
#include "base/testing.h"
#include "net/fake_http_server.h"

namespace vorel {

inline const Config kPaired{
    .Server = "dns.vorel.example", .UUID = "device-1", .APIKey = "key", .BootstrapResolvers = {{}}};

// The service's API as the agent uses it. `down` makes it accept and never answer (the clients
// the fixture makes give up after 300 ms), which is what an unreachable service looks like.
class FakeService {
 public:
  struct Settings {
    bool down = false;
    int stateStatus = 204;      // reports (pause, resume)
    int startStatus = 200;      // timed-pause starts
    int64_t startUntil = 0;     // their "pause_until"
    int statusStatus = 200;     // GET /status
    bool timedPause = false;
    int64_t pauseUntil = 0;
    int blockedStatus = 200;
    int64_t blocked = 0;
    int redeemStatus = 201;
    std::string redeemBody = R"({"categories":5})";
    std::function<void()> onStatus;  // runs as a GET /status arrives, before it is answered
  };

  explicit FakeService(asio::io_context& io)
      : server_(io, [this](const net::FakeHttpServer::Request& r) { return answer(r); }) {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Back to the defaults, with nothing answered so far. (Connections of earlier clients may still
  // be open, so the service itself is never replaced within a test.)
  void reset() {
    std::lock_guard lock(mu_);
    s_ = Settings{};
    answered_.clear();
    reports_.clear();
    since_ = server_.requests().size();
  }
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mu_);
    change(s_);
  }
  // Requests whose target ends with `suffix` ("/state", "/status", "/devices/redeem", …).
  std::vector<net::FakeHttpServer::Request> requests(std::string_view suffix) const {
    std::vector<net::FakeHttpServer::Request> out;
    std::vector<net::FakeHttpServer::Request> all = server_.requests();
    size_t since;
    {
      std::lock_guard lock(mu_);
      since = since_;
    }
    for (auto& r : std::vector(all.begin() + static_cast<std::ptrdiff_t>(std::min(since, all.size())), all.end())) {
      std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
      if (path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  // The bodies of the state reports the service answered, in order.
  std::vector<std::string> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Requests the service answered, ending with `suffix`.
  size_t answered(std::string_view suffix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& path : answered_) n += std::string_view(path).ends_with(suffix);
    return n;
  }

 private:
  net::FakeHttpServer::Reply answer(const net::FakeHttpServer::Request& r) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (!s_.down && r.target.ends_with("/status")) hook = s_.onStatus;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (s_.down) return {.silent = true};
    std::string path = r.target.substr(0, r.target.find('?'));
    answered_.push_back(path);
    if (path.ends_with("/state")) reports_.push_back(r.body);
    auto json = [](int status, std::string body) {
      return net::FakeHttpServer::Reply{.status = status, .headers = {{"Content-Type", "application/json"}},
                                        .body = std::move(body)};
    };
    if (path.ends_with("/devices/redeem")) return json(s_.redeemStatus, s_.redeemBody);
    if (path.ends_with("/state")) {
      if (r.body.find("pause_minutes") == std::string::npos) return {.status = s_.stateStatus};
      return json(s_.startStatus, fmt::format(R"({{"pause_until":{}}})", s_.startUntil));
    }
    if (path.ends_with("/status")) {
      return json(s_.statusStatus, fmt::format(R"({{"timed_pause":{},"pause_until":{}}})",
                                               s_.timedPause ? "true" : "false", s_.pauseUntil));
    }
    if (path.ends_with("/blocked-volume")) {
      return json(s_.blockedStatus, fmt::format(R"({{"buckets":[{{"count":{}}}]}})", s_.blocked));
    }
    return {.status = 500};  // DoH and anything else: the health loop's checks fail, which no test here reads
  }

  mutable std::mutex mu_;
  Settings s_;
  std::vector<std::string> answered_;
  std::vector<std::string> reports_;
  size_t since_ = 0;  // requests before the last reset are not this test's
  net::FakeHttpServer server_;
};

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override { stopCause().store(kStopCausePlain); }
  void TearDown() override {
    // Every daemon's tasks end before the loop goes: an exchange still in flight would otherwise
    // complete into a loop that no longer exists, in the middle of a later test.
    callerStop_->release();
    for (auto& weak : daemons_) {
      if (auto d = weak.lock()) d->closeStop();
    }
    turnUntil([&] {
      for (auto& weak : daemons_) {
        if (!weak.expired()) return false;
      }
      return true;
    });
    // The same for each proxy's own tasks (its health loop): a proxy freed while the loop is torn
    // down would destroy its listeners' strands inside the strand service's shutdown, which holds
    // the lock those destructors take.
    turnUntil([&] {
      for (auto& p : proxies_) {
        if (p.use_count() > 1) return false;
      }
      return true;
    });
    stopCause().store(kStopCausePlain);
  }

  std::shared_ptr<Daemon> makeDaemon() {
    withService();  // never the real service: its name would go to the system's resolver
    auto d = Daemon::newDaemon(io_.get_executor());
    daemons_.push_back(d);
    d->pausedPath = dir_.file("paused");
    d->armedPath = dir_.file("probe-armed");
    d->uninstallPath = dir_.file(".uninstalling");
    d->browserPolicyPath = dir_.file("browser-policies.json");
    d->adminTokenPath = dir_.file("admin-token");
    d->clock = &clock_;
    d->newProxy = [this](const Config& c, std::shared_ptr<net::HttpClient> http) {
      auto p = Proxy::NewProxy(c, io_.get_executor(), std::move(http));
      p->listenAddrs = listenAddrs_;
      p->clock = &clock_;
      if (service_) {
        p->dohURL = service_->base() + "/v1/" + c.UUID;
        p->healthEvery = std::chrono::hours(1);
      }
      if (configureProxy_) configureProxy_(*p);
      proxies_.push_back(p);
      return p;
    };
    d->handBack = [this]() -> asio::awaitable<void> {
      ++handBacks_;
      co_return;
    };
    d->watchNetwork = nullptr;  // the tests' network changes are told to the daemon directly
    d->currentDNS = [] { return Result<DNSConfig>(DNSConfig{.servers = {"192.0.2.53"}, .searchDomains = {"lan"}}); };
    // System DNS as a small model: the agent's re-point works unless it fails or another
    // program changes it back at once.
    d->pointDNS = [this] {
      ++pointed_;
      if (!pointError_ && !revertsAtOnce_) dnsPointsHere_ = true;
      return pointError_;
    };
    d->checkDNS = [this]() -> Result<bool> {
      ++dnsChecks_;
      if (dnsReadFails_) return makeError("resolvectl: exit status 1");
      return dnsPointsHere_.load();
    };
    d->save = [this](const Config& c) {
      if (saveError_) return saveError_;
      return c.saveTo(dir_.file("voreld.json"));
    };
    if (service_) {
      d->newTransport = [](const Config&) {
        return std::make_shared<net::HttpClient>(net::HttpSettings{.totalLimit = std::chrono::milliseconds(300)});
      };
      d->newClient = [this](const Config& c, std::shared_ptr<net::HttpClient> http) {
        auto sc = std::make_shared<ServerClient>(c, std::move(http));
        sc->base = service_->base();
        clients_.push_back(sc);
        return sc;
      };
    }
    return d;
  }

  // A fake service for the daemons made after this call.
  FakeService& withService() {
    if (!service_) service_ = std::make_unique<FakeService>(io_);
    return *service_;
  }

  // Starts run() and turns the loop until there is nothing left to do at once.
  void start(Daemon& d, std::optional<Config> cfg, bool withListener = true) {
    std::shared_ptr<asio::ip::tcp::acceptor> listener;
    if (withListener) {
      listener = std::make_shared<asio::ip::tcp::acceptor>(
          io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    asio::co_spawn(io_, [&, cfg, listener]() -> asio::awaitable<void> {
      result_ = co_await d.run(cfg, listener, *callerStop_);
    }, asio::detached);
    io_.restart();
    io_.poll();
  }
  void startPaired(Daemon& d, const Config& cfg = kPaired) {
    start(d, cfg);
    turnUntil([&] { return d.currentProxy() && d.currentProxy()->Ready().released(); });
  }
  // Turns the loop until `until` holds, for `limit` at the most: a regression that keeps the loop
  // busy (a timer that re-arms) fails here with a message instead of hanging to the runner's limit.
  void turnUntil(const std::function<bool()>& until, std::chrono::seconds limit = std::chrono::seconds(60)) {
    io_.restart();  // a loop that ran out of work earlier is stopped until restarted
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < deadline && io_.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(until()) << "not reached within " << limit.count() << " s, or the loop ran out of work";
  }
  // Runs one coroutine of the daemon's to its end on the loop and returns its value.
  template <typename T>
  T await(std::function<asio::awaitable<T>()> f) {
    // Shared with the coroutine, which may outlive this call when the wait fails.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, [out, f]() -> asio::awaitable<void> { out->emplace(co_await f()); }, asio::detached);
    turnUntil([&] { return out->has_value(); });
    return std::move(out->value());
  }
  // Turns the loop for `d` of real time.
  void turnFor(std::chrono::milliseconds d) {
    bool done = false;
    asio::steady_timer timer(io_, d);
    timer.async_wait([&](auto) { done = true; });
    turnUntil([&] { return done; });
  }
  void stopAndWait() {
    callerStop_->release();
    turnUntil([&] { return result_.has_value(); });
  }

  asio::io_context io_;
  TempDir dir_;
  LogCapture log_;
  FakeClock clock_{1700000000};
  std::vector<std::string> listenAddrs_{"127.0.0.1:0"};
  std::vector<std::shared_ptr<Proxy>> proxies_;
  std::vector<std::weak_ptr<Daemon>> daemons_;
  std::vector<std::shared_ptr<ServerClient>> clients_;
  std::function<void(Proxy&)> configureProxy_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<OneShot> callerStop_ = std::make_unique<OneShot>();
  std::optional<Error> result_;
  int handBacks_ = 0;
  // Touched by the platform fakes on the blocking pool's threads.
  std::atomic<int> pointed_{0};
  std::atomic<int> dnsChecks_{0};
  std::atomic<bool> dnsPointsHere_{true};
  std::atomic<bool> dnsReadFails_{false};
  std::atomic<bool> revertsAtOnce_{false};
  Error pointError_;
  Error saveError_;
};

}  // namespace vorel
