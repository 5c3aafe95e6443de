#include "net/bootstrap.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/fake_dns_server.h"
#include "net/run_to_end.h"
#include "net/fake_http_server.h"

namespace vorel::net {
namespace {

using namespace std::chrono_literals;
using Outcome = FakeDnsServer::Outcome;

TEST(Bootstrap, ResolverAddresses) {
  EXPECT_EQ(resolverAddress("2001:db8::53", 53), "[2001:db8::53]:53");
  EXPECT_EQ(resolverAddress("192.0.2.53", 53), "192.0.2.53:53");
}

TEST(Bootstrap, LookupAsksEachResolverInOrderUntilAnARecord) {
  asio::io_context io;
  // Every resolver is asked on the same port, as on port 53 in production: one loopback address
  // each. 127.0.0.2 has nobody listening (refused at once), 127.0.0.3 knows no such name, ::1 answers.
  FakeDnsServer nx(io, "127.0.0.3");
  FakeDnsServer v6(io, "::1", nx.port());
  nx.addRule({.outcome = Outcome::kNxDomain});
  v6.addRule({.name = "dns.vorel.example.", .address = {198, 51, 100, 4}});
  auto ip = runToEnd(io, lookupServerIP("dns.vorel.example", {"127.0.0.2", "127.0.0.3", "::1"}, nx.port()));
  ASSERT_TRUE(ip) << ip.error().text();
  EXPECT_EQ(*ip, "198.51.100.4");
  ASSERT_EQ(nx.seen().size(), 1u);
  EXPECT_EQ(nx.seen()[0].name, "dns.vorel.example.");
  EXPECT_EQ(nx.seen()[0].type, 1);
  EXPECT_EQ(v6.seen().size(), 1u);

  auto none = runToEnd(io, lookupServerIP("dns.vorel.example", {"127.0.0.2", "127.0.0.3"}, nx.port()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "could not resolve dns.vorel.example via bootstrap resolvers [127.0.0.2 127.0.0.3]");
  auto empty = runToEnd(io, lookupServerIP("dns.vorel.example", {}, nx.port()));
  EXPECT_EQ(empty.error().text(), "could not resolve dns.vorel.example via bootstrap resolvers []");
}

TEST(Bootstrap, TransportDialsThroughTheResolversNotTheSystem) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  FakeDnsServer dns(io, "127.0.0.1");
  dns.addRule({.name = "service.vorel.invalid.", .address = {127, 0, 0, 1}});
  FakeHttpServer http(io, [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{.body = "hi"}; });
  std::thread loop([&] { io.run(); });

  auto client = bootstrapTransport({"127.0.0.1"}, {}, dns.port());
  auto url = "http://service.vorel.invalid:" + std::to_string(http.port()) + "/";
  for (int i = 0; i < 2; ++i) {
    auto future = asio::co_spawn(io, [&]() -> asio::awaitable<std::string> {
      HttpRequest request{.url = url};
      auto r = co_await client->send(std::move(request));
      co_return r ? r->body : r.error().text();
    }, asio::use_future);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "hi");
  }
  // One connection, one lookup, and the lookup went to our resolver (a .invalid name never
  // resolves through the system, so the answer could have come from nowhere else).
  EXPECT_EQ(dns.seen().size(), 1u);
  EXPECT_EQ(client->connectionsOpened(), 1u);
  client.reset();
  work.reset();
  io.stop();
  loop.join();
}

TEST(Bootstrap, ASilentResolverNeverHoldsUpExchangesOnOpenConnections) {
  // The lookup for a new connection waits out a silent resolver (3 s) on the transport's lookup
  // thread; meanwhile the open connection to another host goes on carrying exchanges.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  FakeDnsServer dns(io, "127.0.0.1");
  dns.addRule({.name = "silent.vorel.invalid.", .outcome = Outcome::kDrop});
  dns.addRule({.name = "service.vorel.invalid.", .address = {127, 0, 0, 1}});
  FakeHttpServer http(io, [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{.body = "hi"}; });
  std::thread loop([&] { io.run(); });
  auto client = bootstrapTransport({"127.0.0.1"}, {}, dns.port());
  auto get = [&](const std::string& host) {
    return asio::co_spawn(io, [&client, url = "http://" + host + ":" + std::to_string(http.port()) + "/"]() -> asio::awaitable<std::string> {
      HttpRequest request{.url = url};
      auto r = co_await client->send(std::move(request));
      co_return r ? r->body : r.error().text();
    }, asio::use_future);
  };
  auto first = get("service.vorel.invalid");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "hi");

  auto stuck = get("silent.vorel.invalid");
  while (dns.seen().size() < 2) std::this_thread::sleep_for(1ms);  // its lookup is out
  for (int i = 0; i < 5; ++i) {
    auto next = get("service.vorel.invalid");
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), "hi");
  }
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the silent lookup is still out";
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stuck.get(), "Get \"http://silent.vorel.invalid:" + std::to_string(http.port()) +
                             "/\": could not resolve silent.vorel.invalid via bootstrap resolvers [127.0.0.1]");
  client.reset();
  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace vorel::net
