// The server over real TCP connections on 127.0.0.1, in-process: one DoH exchange (answered and
// forwarded), the control port, keep-alive, and the faults that only a socket can show.
#include "devservice/server.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "devservice/test_support.h"
#include "dns/message.h"
#include "net/fake_dns_server.h"

namespace vorel::devservice {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);


struct Received {
  std::string bytes;
  boost::system::error_code end;  // how the connection ended: eof, a reset
};

// Sends `raw` and reads until the server closes the connection; "timeout" if that takes longer
// than `limit`.
asio::awaitable<Received> exchange(asio::ip::tcp::endpoint ep, std::string raw, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  auto connected = co_await (socket.async_connect(ep, kTuple) || timer.async_wait(kTuple));
  if (connected.index() == 1 || std::get<0>(std::get<0>(connected))) co_return Received{"connect failed", {}};
  co_await asio::async_write(socket, asio::buffer(raw), kTuple);
  Received got;
  char buf[4096];
  for (;;) {
    auto r = co_await (socket.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return Received{"timeout", {}};
    auto [ec, n] = std::get<0>(r);
    got.bytes.append(buf, n);
    if (ec) {
      got.end = ec;
      co_return got;
    }
  }
}

Received receive(asio::io_context& io, asio::ip::tcp::endpoint ep, std::string raw) {
  std::optional<Received> out;
  asio::co_spawn(io, exchange(ep, std::move(raw), 5s), [&](std::exception_ptr, Received got) { out = std::move(got); });
  while (!out && io.run_one_for(5s) > 0) {
  }
  return out.value_or(Received{"never finished", {}});
}

std::string run(asio::io_context& io, asio::ip::tcp::endpoint ep, std::string raw) {
  return receive(io, ep, std::move(raw)).bytes;
}

std::string post(const std::string& target, const std::string& contentType, const std::string& body,
                 const char* connection = "close") {
  return "POST " + target + " HTTP/1.1\r\nHost: dns.vorel.example\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

std::string get(const std::string& target, const char* connection = "close") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection + "\r\n\r\n";
}

int statusOf(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string bodyOf(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

dns::Message parseDns(const std::string& body, std::vector<uint8_t>& keep) {
  keep.assign(body.begin(), body.end());
  return dns::Message::parse(keep).value();
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink(log_);
    f_.addDevice("alice", kUuid);
    f_.catalog.forwarding = true;
    ServerSettings settings{.listen = {asio::ip::make_address("127.0.0.1"), 0},
                            .control = {asio::ip::make_address("127.0.0.1"), 0},
                            .forward = upstream_.udpEndpoint(),
                            .forwardLimits = {.udp = 1s, .tcp = 1s},
                            .bodyLimit = 1024};
    server_ = std::make_unique<Server>(io_, f_.service(), settings);
    ASSERT_FALSE(server_->start());
  }
  void TearDown() override { setLogSink(stderrLogSink()); }

  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  FakeService f_;
  asio::io_context io_;
  net::FakeDnsServer upstream_{io_};
  std::unique_ptr<Server> server_;
};

TEST_F(DevServerTest, DoHAndControlOverTcp) {
  upstream_.addRule({.name = "example.org.", .address = {198, 51, 100, 7}});
  const auto sentinel = dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 0x1111).value();
  std::string reply = run(io_, server_->listenEndpoint(), post(std::string("/v1/") + kUuid, "application/dns-message", asBody(sentinel)));
  ASSERT_EQ(statusOf(reply), 200) << reply;
  EXPECT_NE(reply.find("Content-Type: application/dns-message\r\n"), std::string::npos) << reply;
  std::vector<uint8_t> keep;
  dns::Message m = parseDns(bodyOf(reply), keep);
  EXPECT_EQ(m.id(), 0x1111);
  ASSERT_EQ(m.answerCount(), 1);
  EXPECT_EQ(dns::formatIpv4(*m.ipv4(m.answers()[0])), "192.0.2.42");

  const auto other = dns::buildQuery("example.org.", dns::type::kA, 0x2222).value();
  reply = run(io_, server_->listenEndpoint(), post(std::string("/v1/") + kUuid, "application/dns-message", asBody(other)));
  ASSERT_EQ(statusOf(reply), 200) << reply;
  m = parseDns(bodyOf(reply), keep);
  EXPECT_EQ(m.id(), 0x2222);
  ASSERT_EQ(m.answerCount(), 1);
  EXPECT_EQ(dns::formatIpv4(*m.ipv4(m.answers()[0])), "198.51.100.7") << "relayed from the upstream resolver";
  ASSERT_EQ(upstream_.seen().size(), 1u);

  // Two requests on one kept-alive connection, as the TLS front sends them.
  reply = run(io_, server_->controlEndpoint(), get("/control/health", "keep-alive") + get("/control/counters"));
  ASSERT_EQ(statusOf(reply), 200) << reply;
  size_t second = reply.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"ok":true})"), std::string::npos) << reply;
  auto counters = nlohmann::json::parse(bodyOf(reply.substr(second)));
  EXPECT_EQ(counters["doh_queries"], 2);
  EXPECT_EQ(counters["sentinel_queries"], 1);

  EXPECT_NE(log_->text().find(std::string("[devservice] 127.0.0.1 POST /v1/") + kUuid +
                              " → 200 doh is-vorel.dns.vorel.example. A: sentinel\n"),
            std::string::npos)
      << log_->text();
}

TEST_F(DevServerTest, StallDelaysEveryServiceRequest) {
  f_.store.setFaults(Faults{.stall = 200ms});
  auto start = std::chrono::steady_clock::now();
  std::string reply = run(io_, server_->listenEndpoint(), get(std::string("/v1/users/") + kUuid + "/status"));
  EXPECT_EQ(statusOf(reply), 401) << reply;  // no key: answered, only late
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // A request stalled for an hour holds nothing up: the control port answers meanwhile.
  f_.store.setFaults(Faults{.stall = 1h});
  std::optional<std::string> stalled;
  asio::co_spawn(io_, exchange(server_->listenEndpoint(), get(std::string("/v1/") + kUuid), 5s),
                 [&](std::exception_ptr, Received got) { stalled = std::move(got.bytes); });
  EXPECT_EQ(statusOf(run(io_, server_->controlEndpoint(), get("/control/health"))), 200);
  EXPECT_FALSE(stalled) << *stalled;
}

TEST_F(DevServerTest, DoHDelayHandlesAtOnceAnswersLateAndSparesTheApi) {
  const auto sentinel = dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 1).value();
  const auto doh = post(std::string("/v1/") + kUuid, "application/dns-message", asBody(sentinel));
  f_.store.setFaults(Faults{.dohDelay = 200ms});
  auto start = std::chrono::steady_clock::now();
  std::string reply = run(io_, server_->listenEndpoint(), doh);
  EXPECT_EQ(statusOf(reply), 200) << reply;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(log_->text().find("(fault: doh_delay_seconds)"), std::string::npos) << log_->text();

  // Delayed for an hour, the DoH request is handled (counted) at once, and the API still answers.
  f_.store.setFaults(Faults{.dohDelay = 1h});
  std::optional<std::string> late;
  asio::co_spawn(io_, exchange(server_->listenEndpoint(), doh, 5s),
                 [&](std::exception_ptr, Received got) { late = std::move(got.bytes); });
  EXPECT_EQ(statusOf(run(io_, server_->listenEndpoint(), get(std::string("/v1/users/") + kUuid + "/status"))), 401);
  EXPECT_EQ(f_.store.counters().sentinelQueries, 2);
  EXPECT_FALSE(late) << *late;
}

TEST_F(DevServerTest, CloseConnectionsAnswersNothing) {
  f_.store.setFaults(Faults{.closeConnections = true});
  const auto sentinel = dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 1).value();
  EXPECT_EQ(run(io_, server_->listenEndpoint(), post(std::string("/v1/") + kUuid, "application/dns-message", asBody(sentinel))), "");
  EXPECT_EQ(run(io_, server_->listenEndpoint(), get(std::string("/v1/users/") + kUuid + "/status")), "");
  EXPECT_EQ(f_.store.counters().sentinelQueries, 0) << "closed before it was handled";
  EXPECT_EQ(f_.store.breaches(), (std::vector<std::string>{"POST /v1/<uuid>: missing header Accept",
                                                           "GET /v1/users/<uuid>/status: missing header X-Vorel-Device",
                                                           "GET /v1/users/<uuid>/status: missing header Authorization"}))
      << "unanswered requests are checked all the same";
  EXPECT_EQ(statusOf(run(io_, server_->controlEndpoint(), get("/control/health"))), 200);
}

TEST_F(DevServerTest, ResetMidAnswer) {
  f_.store.setFaults(Faults{.resetMidAnswer = true});
  const auto sentinel = dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 1).value();
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"DoH, with a body", post(std::string("/v1/") + kUuid, "application/dns-message", asBody(sentinel), "keep-alive")},
      {"DoH refused, without a body", get(std::string("/v1/") + kUuid, "keep-alive")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received got = receive(io_, server_->listenEndpoint(), c.request);
    EXPECT_EQ(got.end, asio::error::connection_reset);
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 ", 0), 0u) << got.bytes;
    // Cut off before the answer is whole: the headers do not end, or the body is shorter than
    // the length they promise.
    const size_t length = got.bytes.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos) << got.bytes;
    const size_t headerEnd = got.bytes.find("\r\n\r\n");
    const bool whole = headerEnd != std::string::npos &&
                       got.bytes.size() - headerEnd - 4 >= std::stoul(got.bytes.substr(length + 16));
    EXPECT_FALSE(whole) << got.bytes;
  }
  EXPECT_EQ(f_.store.counters().sentinelQueries, 1) << "handled in full; only the answer is cut";
  EXPECT_EQ(statusOf(run(io_, server_->controlEndpoint(), get("/control/health"))), 200);
}

TEST_F(DevServerTest, AnswerIdOfRelayedAnswers) {
  upstream_.addRule({.name = "example.org.", .address = {198, 51, 100, 7}});
  f_.store.setFaults(Faults{.dohAnswerId = 0xbeef});
  const auto query = dns::buildQuery("example.org.", dns::type::kA, 0x2222).value();
  std::string reply = run(io_, server_->listenEndpoint(), post(std::string("/v1/") + kUuid, "application/dns-message", asBody(query)));
  ASSERT_EQ(statusOf(reply), 200) << reply;
  std::vector<uint8_t> keep;
  dns::Message m = parseDns(bodyOf(reply), keep);
  EXPECT_EQ(m.id(), 0xbeef);
  ASSERT_EQ(m.answerCount(), 1);
  EXPECT_EQ(dns::formatIpv4(*m.ipv4(m.answers()[0])), "198.51.100.7");
}

TEST_F(DevServerTest, TheManifestOnThePackageHostsName) {
  auto fetch = [&](const char* host) {
    return run(io_, server_->listenEndpoint(),
               std::string("GET /latest.json HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
  };
  f_.store.setManifest({.kind = ManifestKind::kNewer, .stall = 200ms});
  auto start = std::chrono::steady_clock::now();
  std::string reply = fetch("downloads.vorel.example");
  ASSERT_EQ(statusOf(reply), 200) << reply;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "stalled as set";
  EXPECT_EQ(nlohmann::json::parse(bodyOf(reply))["windows"]["version"], "1.0.0");
  EXPECT_EQ(statusOf(fetch("dns.vorel.example")), 404) << "the service's own name has no manifest";
  EXPECT_NE(log_->text().find("[devservice] 127.0.0.1 GET /latest.json → 200 manifest newer\n"), std::string::npos)
      << log_->text();
  EXPECT_EQ(f_.store.counters().manifestRequests, 1);
}

TEST_F(DevServerTest, RefusesOversizedBodies) {
  std::string reply = run(io_, server_->listenEndpoint(), post(std::string("/v1/") + kUuid, "application/dns-message", std::string(2000, 'x')));
  EXPECT_EQ(statusOf(reply), 413) << reply;
}

}  // namespace
}  // namespace vorel::devservice
