#include "local/local_client.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "net/fake_http_server.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using net::FakeHttpServer;

// The fake agent lives on the test's io_context, turned by a thread of its own so that the
// client's exchanges and the server's work both go on while the test waits for an answer.
class LocalClientTest : public testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void serve(FakeHttpServer::Handler handler) { server_ = std::make_unique<FakeHttpServer>(io_, std::move(handler)); }
  // Always the same answer.
  void answer(int status, std::string body) {
    serve([status, body](const FakeHttpServer::Request&) {
      return FakeHttpServer::Reply{.status = status, .body = body};
    });
  }
  LocalClient client(std::shared_ptr<LocalHttpClient> http = newLocalHttpClient()) {
    return LocalClient("http://127.0.0.1:" + std::to_string(server_ ? server_->port() : closedPort()), std::move(http));
  }
  // A loopback port where nothing listens.
  static uint16_t closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

  // Runs one call of the client on the io thread and waits for its result.
  template <typename T>
  Result<T> run(asio::awaitable<Result<T>> call) {
    auto out = std::make_shared<std::promise<Result<T>>>();
    auto done = out->get_future();
    asio::co_spawn(
        io_,
        [out, call = std::move(call)]() mutable -> asio::awaitable<void> { out->set_value(co_await std::move(call)); },
        asio::detached);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }
  // Any of the four calls, reduced to its error.
  using Call = std::function<Error(LocalClientTest&, LocalClient&)>;
  static Error statusCall(LocalClientTest& t, LocalClient& c) { return t.run(c.Status()).error(); }
  static Error pairCall(LocalClientTest& t, LocalClient& c) {
    return t.run(c.Pair(" ab12-cd34\n", "dns.example")).error();
  }
  static Error pauseCall(LocalClientTest& t, LocalClient& c) { return t.run(c.SetPaused(true)).error(); }
  static Error resumeCall(LocalClientTest& t, LocalClient& c) { return t.run(c.SetPaused(false)).error(); }
  static Error pauseForCall(LocalClientTest& t, LocalClient& c) { return t.run(c.PauseFor(15)).error(); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(LocalClientTest, SendsEachRequestAsTheAgentExpects) {
  serve([](const FakeHttpServer::Request& r) {
    std::string body = r.target == "/status.json" ? "{}" : r.target == "/pair" ? "{\"categories\":1}" : "{}";
    return FakeHttpServer::Reply{.status = 200, .body = body};
  });
  struct Case {
    const char* name;
    Call call;
    std::string method, target, body, contentType, guard;
  } cases[] = {
      {"status", statusCall, "GET", "/status.json", "", "", ""},
      {"pair: the code without its white space, both keys always there", pairCall, "POST", "/pair",
       R"({"code":"ab12-cd34","server":"dns.example"})", "application/json", "1"},
      {"pause: no body, so no content type", pauseCall, "POST", "/pause", "", "", "1"},
      {"resume", resumeCall, "POST", "/resume", "", "", "1"},
      {"pause for a time", pauseForCall, "POST", "/pause", R"({"minutes":15})", "application/json", "1"},
  };
  LocalClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t before = server_->requests().size();
    Error err = k.call(*this, c);
    EXPECT_FALSE(err) << err.text();
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), before + 1);
    const FakeHttpServer::Request& r = seen.back();
    EXPECT_EQ(r.method, k.method);
    EXPECT_EQ(r.target, k.target);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.header("Content-Type"), k.contentType);
    EXPECT_EQ(r.header("X-Vorel-Local"), k.guard);
    // The agent answers only requests addressed to it by one of its own names.
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
  }
}

TEST_F(LocalClientTest, DecodesTheAnswers) {
  serve([](const FakeHttpServer::Request& r) {
    if (r.target == "/status.json") {
      return FakeHttpServer::Reply{.body = R"({"paired":true,"server":"dns.example","pause_until":1700000900})"};
    }
    if (r.target == "/pair") return FakeHttpServer::Reply{.body = R"({"categories":9,"warning":"w"})"};
    return FakeHttpServer::Reply{.body = R"({"paused":true,"reported":true,"until":1700000900})"};
  });
  LocalClient c = client();
  auto status = run(c.Status());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (Status{.Paired = true, .PauseUntil = 1700000900, .Server = "dns.example"}));
  auto pair = run(c.Pair("ab12-cd34", ""));
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(*pair, (PairResponse{.Categories = 9, .Warning = "w"}));
  auto pause = run(c.PauseFor(60));
  ASSERT_TRUE(pause) << pause.error().text();
  EXPECT_EQ(*pause, (PauseResponse{.Paused = true, .Reported = true, .Until = 1700000900}));
}

TEST_F(LocalClientTest, NothingListeningIsNotRunningButASilentAgentIsBusy) {
  struct Case {
    const char* name;
    bool listening;  // else nothing on the port
    Call call;
    const Error& want;
    std::string text;
  } cases[] = {
      {"status, nothing listening", false, statusCall, agentNotRunningError(), "the Vorel agent isn't running"},
      {"action, nothing listening", false, pauseCall, agentNotRunningError(), "the Vorel agent isn't running"},
      // Taken and never answered: the agent may be acting on it, so it is never "not running".
      {"status, no answer within the time limit", true, statusCall, agentBusyError(),
       "The Vorel agent is busy and didn't answer in time — try again in a minute."},
      {"pairing, no answer within the time limit", true, pairCall, agentBusyError(),
       "The Vorel agent is busy and didn't answer in time — try again in a minute."},
  };
  auto http = std::make_shared<LocalHttpClient>(300ms);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server_.reset();
    if (k.listening) serve([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{.silent = true}; });
    LocalClient c = client(http);
    Error err = k.call(*this, c);
    EXPECT_TRUE(err.is(k.want)) << err.text();
    EXPECT_EQ(err.text(), k.text);
    if (k.listening) {
      EXPECT_EQ(server_->requests().size(), 1u);
    }
  }
}

TEST_F(LocalClientTest, AListenerThatIsNotTheAgentIsSentNothing) {
  answer(200, "{}");
  auto http = std::make_shared<LocalHttpClient>(std::chrono::seconds(5));
  std::vector<uint16_t> asked;
  http->vouch = [&asked](uint16_t port) {
    asked.push_back(port);
    return makeError("Something other than the Vorel agent is listening there.");
  };
  LocalClient c = client(http);
  for (Call call : {Call(statusCall), Call(pairCall)}) {
    Error err = call(*this, c);
    EXPECT_EQ(err.text(), "Something other than the Vorel agent is listening there.");
    EXPECT_FALSE(err.is(agentNotRunningError()));
  }
  EXPECT_EQ(asked, (std::vector<uint16_t>{server_->port(), server_->port()}));
  EXPECT_EQ(server_->requests().size(), 0u);
  // The production client asks the system, which names this very process's listener as believed.
  EXPECT_FALSE(run(client().Status()).error());
}

TEST_F(LocalClientTest, RefusalsReachTheCaller) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Call call;
    std::string text, reason;  // reason: of the LocalError, "" when there is none
  } cases[] = {
      {"a refusal of the agent is the error itself", 409,
       R"({"error":"not_paired","message":"Pair with your phone or tablet first."})"
       "\n",
       pauseForCall, "Pair with your phone or tablet first.", "not_paired"},
      {"a plain forbidden names the path and status", 403, "forbidden\n", pauseCall, "/pause: HTTP 403", ""},
      {"a refusal without a message", 500, R"({"error":"internal","message":""})", resumeCall, "/resume: HTTP 500", ""},
      {"a refusal without a message key", 502, R"({"error":"pair_failed"})", pairCall, "/pair: HTTP 502", ""},
      {"status names only its status", 503, R"({"error":"starting","message":"Vorel is still starting."})", statusCall,
       "status: HTTP 503", ""},
      {"an unreadable status", 200, "<html>", statusCall, "decode status: not JSON", ""},
      {"an unreadable answer to an action", 200, R"({"categories":"all"})", pairCall,
       "decode pair answer: field categories: not an integer", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answer(k.status, k.body);
    LocalClient c = client();
    Error err = k.call(*this, c);
    EXPECT_EQ(err.text(), k.text);
    const LocalError* refusal = err.as<LocalError>();
    EXPECT_EQ(refusal ? refusal->Reason : "", k.reason);
  }
}

TEST_F(LocalClientTest, ReadsAtMost64KiBOfAnAnswer) {
  // Past the limit the answer stops being JSON; cut at the limit it is a whole object.
  answer(200, R"({"paused":true,"reported":true})" + std::string(70000, ' ') + "x");
  LocalClient c = client();
  auto pause = run(c.SetPaused(true));
  ASSERT_TRUE(pause) << pause.error().text();
  EXPECT_EQ(*pause, (PauseResponse{.Paused = true, .Reported = true}));
}

}  // namespace
}  // namespace vorel
