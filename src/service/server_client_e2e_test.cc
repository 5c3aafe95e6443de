// The service client against the development service through its TLS and HTTP/2 front, run by the
// end-to-end suite inside its namespace (tests/e2e/test_service_client.py). It reads the stack from
// the environment and skips when run anywhere else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "dns/build.h"
#include "net/bootstrap.h"
#include "service/server_client.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The client's event loop on a thread of its own, stopped and joined on every way out of a test
// (an ASSERT that returns early included).
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

template <typename T>
T run(asio::io_context& io, std::function<asio::awaitable<T>()> f) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { done.set_value(co_await f()); }, asio::detached);
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  return future.get();
}

TEST(ServiceClientEndToEnd, PairReportPauseCountAndUninstall) {
  const std::string code = env("VOREL_E2E_CODE");
  if (code.empty()) GTEST_SKIP() << "runs inside the end-to-end suite only";
  Loop loop;
  asio::io_context& io = loop.io;

  auto identity = GenerateIdentity();
  ASSERT_TRUE(identity);
  Config cfg{.Server = env("VOREL_E2E_SERVER"), .UUID = identity->uuid, .APIKey = identity->apiKey,
             .BootstrapResolvers = {{env("VOREL_E2E_RESOLVER")}}};
  ServerClient client(cfg);

  auto categories = run<Result<uint16_t>>(io, [&] { return client.Redeem(code, "e2e-client"); });
  ASSERT_TRUE(categories) << categories.error().text();

  // Two blocked lookups over DoH as this device, then the count the service keeps for it.
  auto doh = net::bootstrapTransport(*cfg.BootstrapResolvers);
  for (int i = 0; i < 2; ++i) {
    auto status = run<long>(io, [&]() -> asio::awaitable<long> {
      auto q = dns::buildQuery("blocked.example.", dns::type::kA).value();
      net::HttpRequest request{.method = "POST", .url = cfg.DoHURL(),
                               .headers = {{"Content-Type", "application/dns-message"},
                                           {"Accept", "application/dns-message"}},
                               .body = std::string(q.begin(), q.end())};
      auto r = co_await doh->send(std::move(request));
      co_return r ? r->status : -1;
    });
    EXPECT_EQ(status, 200);
  }
  auto blocked = run<Result<int64_t>>(io, [&] { return client.BlockedTotal7d(); });
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(*blocked, 2);

  EXPECT_FALSE(run<Error>(io, [&] { return client.ReportState(false); }));
  auto paused = run<ServerClient::TimedPauseAnswer>(io, [&] { return client.StartTimedPause(15, "UTC"); });
  ASSERT_FALSE(paused.error) << paused.error.text();
  EXPECT_EQ(paused.status, 200);
  auto status = run<ServerClient::PauseStatusAnswer>(io, [&] { return client.PauseStatus(); });
  ASSERT_FALSE(status.error) << status.error.text();
  EXPECT_EQ(status.pauseUntil, paused.pauseUntil);

  // The account's only device: the service keeps it, and the partner hears of a stop instead.
  auto [forget, err] = run<std::pair<bool, Error>>(io, [&] { return reportUninstall(client); });
  EXPECT_FALSE(forget);
  EXPECT_FALSE(err) << err.text();
  std::printf("device %s\n", cfg.UUID.c_str());

  doh.reset();
}

// A refusal or a transport failure arranged by the suite beforehand (VOREL_E2E_EXPECT): the error
// the client returns is printed for the suite to check against what a user would read.
TEST(ServiceClientEndToEnd, RefusedOrUnverifiable) {
  const std::string expect = env("VOREL_E2E_EXPECT");
  if (expect.empty()) GTEST_SKIP() << "runs inside the end-to-end suite only";
  Loop loop;
  asio::io_context& io = loop.io;
  // The device the suite registered, or a fresh identity for a pairing.
  auto identity = GenerateIdentity();
  ASSERT_TRUE(identity);
  const std::string uuid = env("VOREL_E2E_UUID"), key = env("VOREL_E2E_KEY");
  Config cfg{.Server = env("VOREL_E2E_SERVER"), .UUID = uuid.empty() ? identity->uuid : uuid,
             .APIKey = key.empty() ? identity->apiKey : key, .BootstrapResolvers = {{env("VOREL_E2E_RESOLVER")}}};
  ServerClient client(cfg);
  Error err;
  if (expect == "rate-limit") {
    auto r = run<Result<uint16_t>>(io, [&] { return client.Redeem("ZZZZ-ZZZZ", "e2e-client"); });
    ASSERT_FALSE(r);
    err = r.error();
    const RedeemError* refusal = err.as<RedeemError>();
    ASSERT_NE(refusal, nullptr) << err.text();
    EXPECT_EQ(refusal->Reason, "ip_rate_limit");
  } else {
    err = run<Error>(io, [&] { return client.ReportState(false); });
    ASSERT_TRUE(err);
    EXPECT_NE(err.as<net::HttpError>(), nullptr) << "a transport failure, not an answer: " << err.text();
  }
  std::printf("error %s\n", err.text().c_str());
}

}  // namespace
}  // namespace vorel
