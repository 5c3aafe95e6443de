#include "net/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/os.h"
#include "net/fake_http_server.h"

namespace vorel::net {
namespace {

using namespace std::chrono_literals;

// The loop a TestClient runs on: the test's own (as the agent runs its client), or none (a thread
// of the client's own). Set by the fixture for each run of a test.
asio::io_context* gClientLoop = nullptr;

// The client under test, made the way the test's parameter says.
class TestClient {
 public:
  explicit TestClient(HttpSettings settings = {}, HostResolver resolver = nullptr)
      : client_(gClientLoop ? std::make_unique<HttpClient>(gClientLoop->get_executor(), settings, std::move(resolver))
                            : std::make_unique<HttpClient>(settings, std::move(resolver))) {}
  operator HttpClient&() { return *client_; }
  void dropConnections() { client_->dropConnections(); }
  uint64_t connectionsOpened() const { return client_->connectionsOpened(); }
  uint64_t lookupsStarted() const { return client_->lookupsStarted(); }
  uint64_t connectionDrops() const { return client_->connectionDrops(); }

 private:
  std::unique_ptr<HttpClient> client_;
};

// Runs the test's io_context (where the fake server lives) on a thread of its own, so that the
// client's answers and the server's work both make progress while the test waits. Each test runs
// twice: with the client on a thread of its own, and with it on the test's loop.
class HttpClientTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gClientLoop = GetParam() ? &io_ : nullptr;
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    gClientLoop = nullptr;
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void serve(FakeHttpServer::Handler handler) {
    // Built on the io thread's context; construction only binds and listens.
    server_ = std::make_unique<FakeHttpServer>(io_, std::move(handler));
  }
  std::future<HttpClient::Outcome> startSending(HttpClient& client, HttpRequest request) {
    return asio::co_spawn(io_, [&client, request]() -> asio::awaitable<HttpClient::Outcome> {
      auto r = co_await client.send(request);
      if (!r) co_return HttpClient::Outcome{r.error(), {}};
      co_return HttpClient::Outcome{Error(), std::move(r).value()};
    }, asio::use_future);
  }
  static Result<HttpResponse> result(std::future<HttpClient::Outcome>& future) {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    HttpClient::Outcome o = future.get();
    if (o.error) return o.error;
    return std::move(o.response);
  }
  Result<HttpResponse> send(HttpClient& client, HttpRequest request) {
    auto future = startSending(client, std::move(request));
    return result(future);
  }
  std::string url(const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(server_->port()) + path;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_P(HttpClientTest, SendsExactlyTheRequestAndReadsTheAnswer) {
  serve([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply{.status = 201, .headers = {{"Retry-After", "90"}}, .body = "created"};
  });
  setEnvironment("http_proxy", "http://127.0.0.1:1");  // must be ignored
  TestClient client;
  auto r = send(client, {.method = "POST", .url = url("127.0.0.1", "/v1/x"),
                         .headers = {{"Content-Type", "application/dns-message"}}, .body = "abc"});
  unsetEnvironment("http_proxy");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  EXPECT_EQ(r->header("retry-after"), "90");
  EXPECT_EQ(r->httpVersion, 1);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x");
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/dns-message");
  EXPECT_EQ(seen[0].header("Expect"), "");

  // A bare POST carries no content type at all.
  ASSERT_TRUE(send(client, {.method = "POST", .url = url("127.0.0.1")}));
  EXPECT_EQ(server_->requests().back().header("Content-Type"), "");

  // An answer whose headers are not wanted: status and body as ever, no headers kept.
  auto bare = send(client, {.url = url("127.0.0.1"), .keepHeaders = false});
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->status, 201);
  EXPECT_EQ(bare->body, "created");
  EXPECT_TRUE(bare->headers.empty());
}

TEST_P(HttpClientTest, HostNamesGoOnlyToTheResolverOncePerConnection) {
  serve([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{.body = "ok"}; });
  std::atomic<int> lookups{0};
  TestClient client({}, [&](const std::string& host, HostResolved done) {
    ++lookups;
    if (host != "service.vorel.invalid") return done(makeError("unexpected host " + host));
    done(HostAddress{"127.0.0.1", 300s});
  });
  // .invalid never resolves through the system: success proves the system resolver was not asked.
  for (int i = 0; i < 3; ++i) {
    auto r = send(client, {.url = url("service.vorel.invalid")});
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(lookups.load(), 1) << "pooled connection reused, address kept";
  EXPECT_EQ(server_->connectionsAccepted(), 1);
  EXPECT_EQ(server_->requests()[0].header("Host"), "service.vorel.invalid:" + std::to_string(server_->port()));

  // IP literals are dialled without a lookup.
  TestClient literal({}, [&](const std::string&, HostResolved done) { done(makeError("asked")); });
  EXPECT_TRUE(send(literal, {.url = url("127.0.0.1")}));
}

TEST_P(HttpClientTest, ResolverFailureIsTheWrappedCause) {
  serve([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{}; });
  Error lookupFailed = makeError("could not resolve service.vorel.invalid via bootstrap resolvers [192.0.2.53]");
  TestClient client({}, [&](const std::string&, HostResolved done) { done(lookupFailed); });
  auto r = send(client, {.method = "POST", .url = url("service.vorel.invalid", "/v1/u")});
  ASSERT_FALSE(r);
  const HttpError* he = r.error().as<HttpError>();
  ASSERT_NE(he, nullptr);
  EXPECT_TRUE(he->cause().is(lookupFailed));
  EXPECT_EQ(r.error().text(), "Post \"" + url("service.vorel.invalid", "/v1/u") + "\": " + lookupFailed.text());
  EXPECT_TRUE(server_->requests().empty());

  // Not an IPv4 address: refused before any connection is made.
  TestClient v6({}, [&](const std::string&, HostResolved done) { done(HostAddress{"::1", 300s}); });
  auto r6 = send(v6, {.url = url("service.vorel.invalid")});
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().as<HttpError>()->cause().text(), "lookup of service.vorel.invalid gave ::1, not an IPv4 address");
}

TEST_P(HttpClientTest, AnAddressIsKeptForItsLifetimeAndRefreshedWithoutWaiting) {
  // Each request opens a connection of its own (the server closes after answering), so every one
  // needs the address: a lookup's answer is used for its lifetime, and a request after that starts
  // a new lookup but goes on at once with the address it has.
  serve([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{.headers = {{"Connection", "close"}}}; });
  std::mutex mu;
  std::vector<HostResolved> held;  // lookups after the first are answered by the test, later
  std::atomic<int> lookups{0};
  TestClient client({}, [&](const std::string&, HostResolved done) {
    if (++lookups == 1) return done(HostAddress{"127.0.0.1", 0s});  // clamped up to 30 s
    std::lock_guard lock(mu);
    held.push_back(std::move(done));
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(client, {.url = url("service.vorel.invalid")}));
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(server_->connectionsAccepted(), 3);
}

TEST_P(HttpClientTest, LimitsBodyAndTime) {
  serve([](const FakeHttpServer::Request& r) {
    if (r.target == "/slow") return FakeHttpServer::Reply{.silent = true};
    return FakeHttpServer::Reply{.body = std::string(100000, 'x')};
  });
  TestClient client({.totalLimit = 300ms});
  auto big = send(client, {.url = url("127.0.0.1"), .maxBody = 65536});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body.size(), 65536u);
  EXPECT_TRUE(big->truncated);
  auto slow = send(client, {.url = url("127.0.0.1", "/slow")});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text().find("timed out after 300ms"), std::string::npos) << slow.error().text();
}

TEST_P(HttpClientTest, ARequestsAnswerLimitAndAFreshConnectionOfItsOwn) {
  serve([](const FakeHttpServer::Request& r) {
    if (r.target == "/silent") return FakeHttpServer::Reply{.silent = true};
    return FakeHttpServer::Reply{.body = "ok"};
  });
  TestClient client;  // 15 s for an exchange: none of these may wait for it
  struct Case {
    const char* name;
    HttpRequest request;
    const char* failure;  // nullptr: answered
    uint64_t newConnections;
  } cases[] = {
      {"the first dials", {.url = url("127.0.0.1")}, nullptr, 1},
      {"the next is pooled", {.url = url("127.0.0.1")}, nullptr, 0},
      {"a fresh one dials its own", {.url = url("127.0.0.1"), .freshConnection = true}, nullptr, 1},
      {"no answer within the answer limit", {.url = url("127.0.0.1", "/silent"), .answerLimit = 200ms},
       "no answer within 200ms", 0},
      {"the answer limit of a fresh one counts from its handshake",
       {.url = url("127.0.0.1", "/silent"), .answerLimit = 200ms, .freshConnection = true}, "no answer within 200ms", 1},
      {"a total limit of its own", {.url = url("127.0.0.1", "/silent"), .totalLimit = 250ms}, "timed out after 250ms", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = client.connectionsOpened();
    auto got = send(client, c.request);
    if (c.failure) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.failure), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body, "ok");
    }
    EXPECT_EQ(client.connectionsOpened() - before, c.newConnections);
  }
}

TEST_P(HttpClientTest, ErrorBodiesHaveTheirOwnLimit) {
  serve([](const FakeHttpServer::Request& r) {
    return FakeHttpServer::Reply{.status = r.target == "/refused" ? 429 : 200, .body = std::string(100000, 'x')};
  });
  TestClient client;
  auto refused = send(client, {.url = url("127.0.0.1", "/refused"), .maxErrorBody = 4096});
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body.size(), 4096u);
  EXPECT_TRUE(refused->truncated);
  auto fine = send(client, {.url = url("127.0.0.1", "/"), .maxErrorBody = 4096});
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(fine->body.size(), 100000u);
  EXPECT_FALSE(fine->truncated);
}

TEST_P(HttpClientTest, ConnectAndTlsHandshakeEachHaveTheirOwnLimit) {
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  // A listener that takes TCP connections and never says a word: the TLS handshake stalls.
  asio::ip::tcp::acceptor mute(io_, asio::ip::tcp::endpoint(loopback, 0));
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
  std::function<void()> acceptNext = [&] {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    mute.async_accept(*socket, [&, socket](boost::system::error_code ec) {
      if (ec) return;
      held.push_back(socket);
      acceptNext();
    });
  };
  asio::post(io_, acceptNext);
  // A listener whose backlog is full: a new connection's SYN goes unanswered, so connect stalls.
  asio::ip::tcp::acceptor full(io_, asio::ip::tcp::endpoint(loopback, 0));
  full.listen(0);
  // Plain non-blocking connects through the socket's own handle: asio's connect would wait.
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    asio::ip::tcp::socket& filler = fillers.emplace_back(io_);
    filler.open(asio::ip::tcp::v4());
    filler.non_blocking(true);
    const asio::ip::tcp::endpoint to = full.local_endpoint();
    (void)::connect(filler.native_handle(), to.data(), static_cast<int>(to.size()));
  }

  TestClient client({.totalLimit = 5s, .connectLimit = 300ms, .tlsLimit = 400ms});
  auto tls = send(client, {.url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/"});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().as<HttpError>()->cause().text(), "TLS handshake timed out after 400ms");
  auto connect = send(client, {.url = "https://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/"});
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().as<HttpError>()->cause().text(), "connect timed out after 300ms");
  // A request's own limits replace the client's, for that request alone.
  auto ownTls = send(client, {.url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/",
                              .tlsLimit = 150ms});
  ASSERT_FALSE(ownTls);
  EXPECT_EQ(ownTls.error().as<HttpError>()->cause().text(), "TLS handshake timed out after 150ms");
  auto ownConnect = send(client, {.url = "https://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/",
                                  .connectLimit = 100ms});
  ASSERT_FALSE(ownConnect);
  EXPECT_EQ(ownConnect.error().as<HttpError>()->cause().text(), "connect timed out after 100ms");
  fillers.clear();
  std::promise<void> closed;
  asio::post(io_, [&] {
    mute.close();
    held.clear();
    closed.set_value();
  });
  closed.get_future().wait();
}

// Sends GET /0 … /count-1 all at once; each answer names its own path.
void expectManyInFlight(asio::io_context& io, HttpClient& client, const std::function<std::string(int)>& url, int count) {
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < count; ++i) {
    futures.push_back(asio::co_spawn(io, [&client, u = url(i)]() -> asio::awaitable<std::string> {
      HttpRequest request{.url = u};
      auto r = co_await client.send(std::move(request));
      co_return r ? r->body : r.error().text();
    }, asio::use_future));
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(futures[i].get(), "/" + std::to_string(i));
  }
}

TEST_P(HttpClientTest, ManyExchangesInFlightAtOnce) {
  serve([](const FakeHttpServer::Request& r) { return FakeHttpServer::Reply{.body = r.target}; });
  TestClient client;
  expectManyInFlight(io_, client, [&](int i) { return url("127.0.0.1", "/" + std::to_string(i)); }, 50);
}

TEST_P(HttpClientTest, RequestsBeyondTheStreamLimitWaitTheirTurn) {
  // HTTP/1.1 carries one request per connection at a time, so the server's connection count shows
  // how many requests were in curl's hands at once.
  serve([](const FakeHttpServer::Request& r) { return FakeHttpServer::Reply{.body = r.target}; });
  TestClient client({.totalLimit = 10s, .maxStreamsPerOrigin = 3});
  expectManyInFlight(io_, client, [&](int i) { return url("127.0.0.1", "/" + std::to_string(i)); }, 30);
  EXPECT_LE(server_->connectionsAccepted(), 3);
  EXPECT_EQ(client.connectionsOpened(), static_cast<uint64_t>(server_->connectionsAccepted()));
}

TEST_P(HttpClientTest, AFullQueueRefusesAtOnceAndTheQueuedGoOutInOrderWhenAStreamFrees) {
  // One stream and two places behind it: "/held" takes the stream and is never answered, "/1" and
  // "/2" wait their turn, "/3" finds no room.
  serve([](const FakeHttpServer::Request& r) {
    if (r.target == "/held") return FakeHttpServer::Reply{.silent = true};
    return FakeHttpServer::Reply{.body = r.target};
  });
  TestClient client({.totalLimit = 8s, .maxStreamsPerOrigin = 1, .maxQueuedPerOrigin = 2});
  auto held = startSending(client, {.url = url("127.0.0.1", "/held")});
  for (int i = 0; i < 500 && server_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->requests().size(), 1u);
  auto first = startSending(client, {.url = url("127.0.0.1", "/1")});
  auto second = startSending(client, {.url = url("127.0.0.1", "/2")});
  auto third = startSending(client, {.url = url("127.0.0.1", "/3")});

  auto refused = result(third);
  ASSERT_FALSE(refused);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "refused without waiting for the stream";
  EXPECT_EQ(refused.error().text(),
            "Get \"" + url("127.0.0.1", "/3") + "\": 2 requests already waiting for a free stream");

  client.dropConnections();  // "/held" fails, and its stream goes to the queue
  auto dropped = result(held);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().as<HttpError>()->cause().is(connectionDroppedError())) << dropped.error().text();
  for (auto [future, target] : {std::pair{&first, "/1"}, std::pair{&second, "/2"}}) {
    auto r = result(*future);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, target);
  }
  auto again = send(client, {.url = url("127.0.0.1", "/4")});
  ASSERT_TRUE(again) << again.error().text();
  std::vector<std::string> targets;
  for (const auto& r : server_->requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/held", "/1", "/2", "/4"}));
}

TEST_P(HttpClientTest, AfterADropTheNextRequestDialsAfresh) {
  serve([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{}; });
  TestClient client;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(client, {.url = url("127.0.0.1")}));
  EXPECT_EQ(client.connectionsOpened(), 1u) << "the connection is pooled";
  client.dropConnections();
  ASSERT_TRUE(send(client, {.url = url("127.0.0.1")}));
  EXPECT_EQ(client.connectionsOpened(), 2u);
  EXPECT_EQ(server_->requests().back().connection, 2);
  EXPECT_EQ(client.connectionDrops(), 1u);
}

TEST_P(HttpClientTest, ExchangesInFlightAtADropGoAgainOnANewConnectionOrFailAtOnce) {
  // The connection a request first goes out on has died with the old network: the server takes
  // a "/stall…" request and never answers it the first time. Behind it, a second request waits in
  // the engine's queue (one stream per origin) and must still be served once the first is done.
  auto seen = std::make_shared<std::set<std::string>>();  // the server's thread only
  serve([seen](const FakeHttpServer::Request& r) {
    if (r.target.starts_with("/stall") && seen->insert(r.target).second) return FakeHttpServer::Reply{.silent = true};
    return FakeHttpServer::Reply{.body = r.target};
  });
  struct Case {
    bool retryable;
    std::string target;
  };
  for (const Case& c : {Case{true, "/stall-retryable"}, Case{false, "/stall-once"}}) {
    SCOPED_TRACE(c.target);
    // A limit the test's wait outlasts: without the drop the first request ends in a timeout.
    TestClient client({.totalLimit = 8s, .maxStreamsPerOrigin = 1});
    const size_t before = server_->requests().size();
    HttpRequest stalled{.url = url("127.0.0.1", c.target), .retryable = c.retryable};
    auto first = startSending(client, stalled);
    auto queued = startSending(client, {.url = url("127.0.0.1", "/queued")});
    for (int i = 0; i < 500 && server_->requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->requests().size(), before + 1) << "only the first request is out";
    client.dropConnections();

    auto r = result(first);
    if (c.retryable) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, c.target);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().as<HttpError>()->cause().is(connectionDroppedError())) << r.error().text();
      EXPECT_EQ(r.error().text(), "Get \"" + stalled.url + "\": connection dropped after a network change");
    }
    auto q = result(queued);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->body, "/queued");
    // Everything after the drop went out on one new connection.
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + (c.retryable ? 3 : 2));
    EXPECT_NE(requests[before + 1].connection, requests[before].connection);
    EXPECT_EQ(requests.back().connection, requests[before + 1].connection);
    EXPECT_EQ(client.connectionsOpened(), 2u);
  }
}

TEST_P(HttpClientTest, AnExchangeRestartedByADropKeepsTheResolversAddress) {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  serve([seen](const FakeHttpServer::Request&) {
    if (!seen->exchange(true)) return FakeHttpServer::Reply{.silent = true};
    return FakeHttpServer::Reply{.body = "ok"};
  });
  TestClient client({.totalLimit = 8s}, [](const std::string&, HostResolved done) {
    done(HostAddress{"127.0.0.1", 300s});
  });
  // .invalid never resolves through the system: an answer proves curl was given the address again.
  auto first = startSending(client, {.url = url("service.vorel.invalid", "/q"), .retryable = true});
  for (int i = 0; i < 500 && server_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->requests().size(), 1u);
  client.dropConnections();
  auto r = result(first);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
}

TEST_P(HttpClientTest, AnExchangeStillOutWhenItsCallersLoopIsDestroyedIsDroppedQuietly) {
  // The caller's loop goes while its exchange waits on a silent server, and the client ends the
  // exchange after that. The loop's shutdown must not wait for the exchange (Windows' scheduler
  // waits for every piece of outstanding work), and the ended exchange must not post into the
  // freed loop (AddressSanitizer sees that as a use after free). co_spawn itself counts work on
  // the loop while its task lives, so Windows' shutdown still waits for the exchange's own limit
  // there: the limit is short.
  serve([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{.silent = true}; });
  auto client = std::make_unique<HttpClient>(HttpSettings{.totalLimit = 500ms});
  {
    asio::io_context caller;
    asio::co_spawn(caller, [&]() -> asio::awaitable<void> {
      HttpRequest held{.url = url("127.0.0.1", "/held")};
      co_await client->send(std::move(held));
      ADD_FAILURE() << "the exchange completed in a loop that was being destroyed";
    }, asio::detached);
    for (int i = 0; i < 500 && server_->requests().empty(); ++i) caller.run_for(10ms);
    ASSERT_EQ(server_->requests().size(), 1u);
  }
  client.reset();
}

// As the agent runs it: the client on the caller's loop, turned by the calling thread alone. Once
// its exchanges are answered nothing of the client waits on the loop (no timer, no socket wait),
// so run() ends by itself instead of sleeping until some timer of curl's or the engine's is due;
// the pooled connection is then taken up again, its socket watched anew.
TEST(HttpClientOnALoop, AnIdleClientLeavesNothingPendingAndTakesItsConnectionUpAgain) {
  asio::io_context serverLoop;
  auto serverWork = asio::make_work_guard(serverLoop);
  std::thread serverThread([&] { serverLoop.run(); });
  auto server = std::make_unique<FakeHttpServer>(
      serverLoop, [](const FakeHttpServer::Request& r) { return FakeHttpServer::Reply{.body = r.target}; });
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  asio::io_context loop;
  HttpClient client(loop.get_executor());
  uint64_t opened = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Many at once (HTTP/1.1 here: a connection each, four of them kept), then one alone.
    const int kCount = round == 0 ? 30 : 1;
    int answered = 0;
    for (int i = 0; i < kCount; ++i) {
      asio::co_spawn(loop, [&, i]() -> asio::awaitable<void> {
        HttpRequest request{.url = base + "/" + std::to_string(round) + "/" + std::to_string(i)};
        auto r = co_await client.send(std::move(request));
        if (r && r->body == "/" + std::to_string(round) + "/" + std::to_string(i)) ++answered;
      }, asio::detached);
    }
    const auto began = std::chrono::steady_clock::now();
    loop.run_for(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the loop waited on something of the client's";
    EXPECT_TRUE(loop.stopped());
    EXPECT_EQ(answered, kCount);
    loop.restart();
    if (round == 0) opened = client.connectionsOpened();
  }
  EXPECT_EQ(client.connectionsOpened(), opened) << "the second round took up a pooled connection";
  server.reset();
  serverWork.reset();
  serverLoop.stop();  // its connections to the client are still open
  serverThread.join();
}

INSTANTIATE_TEST_SUITE_P(Engine, HttpClientTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "OnTheLoop" : "OwnThread"; });

}  // namespace
}  // namespace vorel::net
