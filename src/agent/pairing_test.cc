#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include "agent/daemon_fixture.h"
#include "base/files.h"
#include "platform/elevation.h"
#include "status/agent_errors.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

class PairingTest : public DaemonTest {
 protected:
  std::shared_ptr<Daemon> unpairedDaemon() {
    auto d = makeDaemon();
    d->serverName = "dns.vorel.example";
    d->deviceName = "den-pc";
    start(*d, std::nullopt);
    return d;
  }
  Result<PairResult> pair(Daemon& d, std::string code = "ABCD-1234", std::string server = "",
                          std::string adminToken = "") {
    return await<Result<PairResult>>([&] { return d.Pair(code, server, adminToken); });
  }
  std::optional<Config> saved() {
    Result<Config> c = loadFrom(dir_.file("voreld.json"));
    if (!c) return std::nullopt;
    return *c;
  }
};

TEST_F(PairingTest, FirstPairingSavesThenFiltersThenPointsDNS) {
  FakeService& svc = withService();
  auto d = unpairedDaemon();
  Result<PairResult> r = pair(*d);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Categories, 5);
  EXPECT_EQ(r->Warning, "");

  std::optional<Config> cfg = saved();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server, "dns.vorel.example") << "an empty server pairs with the default host";
  EXPECT_EQ(cfg->UUID.size(), 36u);
  EXPECT_EQ(cfg->BootstrapResolvers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(cfg->OriginalDNS, cfg->BootstrapResolvers);
  EXPECT_EQ(cfg->SearchDomains, std::vector<std::string>{"lan"});
  EXPECT_EQ(pointed_, 1);
  ASSERT_TRUE(d->currentProxy());
  EXPECT_TRUE(d->currentProxy()->Ready().released());
  EXPECT_TRUE(d->status().Paired);

  auto redeem = nlohmann::json::parse(svc.requests("/devices/redeem").at(0).body);
  EXPECT_EQ(redeem["code"], "ABCD-1234");
  EXPECT_EQ(redeem["device_name"], "den-pc");
  EXPECT_EQ(redeem["uuid"], cfg->UUID);
  EXPECT_THAT(log_.text(), HasSubstr("[agent] paired with dns.vorel.example (filter mask 5)\n"));
  EXPECT_THAT(log_.text(), Not(HasSubstr(cfg->APIKey)));

  // Paired now, and the service still knows this computer.
  EXPECT_TRUE(pair(*d).error().is(alreadyPairedError()));
  stopAndWait();
}

TEST_F(PairingTest, AnotherServiceIsPairedOnlyAtAnAdministratorsRequest) {
  FakeService& svc = withService();
  auto d = unpairedDaemon();
  Result<std::string> token = readFile(dir_.file("admin-token"));
  ASSERT_TRUE(token) << "written when the status service starts";
  EXPECT_EQ(token->size(), 64u);
  struct Case {
    const char* name;
    std::string server, adminToken;
  } refused[] = {
      {"no token", "dns.elsewhere.example", ""},
      {"a wrong token", "dns.elsewhere.example", std::string(64, '0')},
      {"a token that only begins like it", "dns.elsewhere.example", token->substr(0, 63)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Result<PairResult> r = pair(*d, "ABCD-1234", c.server, c.adminToken);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(foreignServerError()));
    EXPECT_FALSE(saved());
    EXPECT_TRUE(svc.requests("/devices/redeem").empty()) << "the code is never spent";
    EXPECT_EQ(pointed_, 0);
  }
  EXPECT_THAT(log_.text(), HasSubstr("[agent] pair refused: \"dns.elsewhere.example\" is not this computer's service"));

  // The default host named outright is no other service; an administrator's request may name any.
  Result<PairResult> r = pair(*d, "ABCD-1234", "dns.elsewhere.example", *token);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->Server, "dns.elsewhere.example");
  stopAndWait();
}

TEST_F(PairingTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeService::Settings&)> service;
    std::function<void(Daemon&)> daemon;
    std::string code;
    std::string wantText;          // empty: only the reason below is checked
    std::string wantRedeemReason;  // a refusal by the service
  } cases[] = {
      {"wrong code", [](auto& s) { s.redeemStatus = 404; s.redeemBody = "{}"; }, nullptr, "ABCD-1234",
       "", "link_code_invalid"},
      {"device limit", [](auto& s) { s.redeemStatus = 409; s.redeemBody = "{}"; }, nullptr, "ABCD-1234", "",
       "device_limit"},
      {"rate limit", [](auto& s) { s.redeemStatus = 429; s.redeemBody = R"({"retry_after_seconds":600})"; }, nullptr,
       "ABCD-1234", "Too many attempts. Try again in about 10 minutes.", "ip_rate_limit"},
      {"control characters and bytes that are not UTF-8",
       [](auto& s) { s.redeemStatus = 404; s.redeemBody = "{}"; }, nullptr, std::string("\x01\xff\xfe ab", 6), "",
       "link_code_invalid"},
      {"an answer that is not JSON", [](auto& s) { s.redeemBody = "<html>"; }, nullptr, "ABCD-1234",
       "redeem: the answer is not a JSON object", ""},
      {"service unreachable", [](auto& s) { s.down = true; }, nullptr, "ABCD-1234", "", ""},
      {"no system DNS servers", nullptr,
       [](Daemon& d) { d.currentDNS = [] { return Result<DNSConfig>(DNSConfig{}); }; }, "ABCD-1234",
       "no system DNS servers found — cannot capture bootstrap resolvers", ""},
      {"system DNS unreadable", nullptr,
       [](Daemon& d) { d.currentDNS = [] { return Result<DNSConfig>(makeError("resolvectl: exit status 1")); }; },
       "ABCD-1234", "read current DNS config: resolvectl: exit status 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService& svc = withService();
    svc.reset();
    if (c.service) svc.set(c.service);
    callerStop_ = std::make_unique<OneShot>();
    result_.reset();
    auto d = unpairedDaemon();
    if (c.daemon) c.daemon(*d);
    Result<PairResult> r = pair(*d, c.code);
    ASSERT_FALSE(r);
    if (!c.wantText.empty()) {
      EXPECT_EQ(r.error().text(), c.wantText);
    }
    const RedeemError* refusal = r.error().as<RedeemError>();
    if (c.wantRedeemReason.empty()) {
      EXPECT_EQ(refusal, nullptr);
    } else {
      ASSERT_NE(refusal, nullptr) << r.error().text();
      EXPECT_EQ(refusal->Reason, c.wantRedeemReason);
    }
    EXPECT_FALSE(fileExists(dir_.file("voreld.json")));
    EXPECT_FALSE(fileExists(dir_.file("voreld.json.tmp")));
    EXPECT_EQ(d->currentProxy(), nullptr);
    EXPECT_EQ(pointed_, 0);
    stopAndWait();
  }
}

TEST_F(PairingTest, SaveFailureStartsNothing) {
  withService();
  saveError_ = makeError("write /var/lib/vorel/voreld.json.tmp: No space left on device");
  auto d = unpairedDaemon();
  Result<PairResult> r = pair(*d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(pairSaveFailedError()));
  EXPECT_TRUE(r.error().is(saveError_));
  EXPECT_EQ(r.error().text(),
            "paired, but the configuration could not be saved (write /var/lib/vorel/voreld.json.tmp: No space left "
            "on device) — pair again with a new code");
  EXPECT_THAT(log_.text(), HasSubstr("[agent] PAIRED BUT COULD NOT SAVE "));
  EXPECT_EQ(d->currentProxy(), nullptr);
  EXPECT_EQ(pointed_, 0);
  stopAndWait();
}

TEST_F(PairingTest, ListenerThatCannotStartFailsThePairingAndTheAgent) {
  withService();
  asio::ip::udp::socket taken(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listenAddrs_ = {"127.0.0.1:" + std::to_string(taken.local_endpoint().port())};
  auto d = unpairedDaemon();
  Result<PairResult> r = pair(*d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(listenerFailedError()));
  EXPECT_THAT(r.error().text(), HasSubstr("paired, but the DNS listener did not come up: dns listener: "));
  EXPECT_TRUE(saved()) << "the configuration is kept: the code is used up";
  EXPECT_EQ(pointed_, 0);
  // The run loop still hears of the failure and ends the agent.
  turnUntil([&] { return result_.has_value(); });
  EXPECT_THAT(result_->text(), HasSubstr("dns listener: "));
}

TEST_F(PairingTest, PointingFailureIsAWarning) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {notElevatedError(),
       "Paired, but this agent isn't running with administrator rights, so system DNS was not changed. Run `voreld "
       "install` from an administrator shell to finish."},
      {makeError("resolvectl dns 2: exit status 1"), "Paired, but system DNS could not be changed: resolvectl dns 2: "
                                                    "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    withService().reset();
    callerStop_ = std::make_unique<OneShot>();
    result_.reset();
    removeFile(dir_.file("voreld.json"));
    pointError_ = c.err;
    auto d = unpairedDaemon();
    Result<PairResult> r = pair(*d);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Warning, c.want);
    EXPECT_THAT(log_.text(), HasSubstr("[agent] paired; point DNS failed: " + c.err.text() + "\n"));
    EXPECT_TRUE(d->status().Paired);
    stopAndWait();
  }
}

TEST_F(PairingTest, TwoAtOnceOneWins) {
  withService();
  auto d = unpairedDaemon();
  std::optional<Result<PairResult>> a, b;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { a.emplace(co_await d->Pair("ABCD-1234", "", "")); },
                 asio::detached);
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { b.emplace(co_await d->Pair("WXYZ-9876", "", "")); },
                 asio::detached);
  turnUntil([&] { return a.has_value() && b.has_value(); });
  EXPECT_TRUE(*a) << a->error().text();
  ASSERT_FALSE(*b);
  EXPECT_TRUE(b->error().is(pairInProgressError()));
  EXPECT_EQ(service_->requests("/devices/redeem").size(), 1u);
  EXPECT_TRUE(saved());
  stopAndWait();
}

TEST_F(PairingTest, PairedComputerIsNotRepairedWithoutTheServiceSayingSo) {
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "no network" : "the service knows it");
    FakeService& svc = withService();
    svc.reset();
    svc.set([&](auto& s) { s.down = down; });
    callerStop_ = std::make_unique<OneShot>();
    result_.reset();
    auto d = makeDaemon();
    startPaired(*d);
    EXPECT_TRUE(pair(*d).error().is(alreadyPairedError()));
    EXPECT_TRUE(svc.requests("/devices/redeem").empty());
    stopAndWait();
  }
}

TEST_F(PairingTest, DisownedComputerIsRepairedWithANewIdentity) {
  FakeService& svc = withService();
  svc.set([](auto& s) { s.blockedStatus = 404; });
  const Config old{.Server = "dns.vorel.example", .UUID = "device-1", .APIKey = "key",
                   .BootstrapResolvers = {{"10.0.0.1"}}, .SearchDomains = {{"corp"}}, .OriginalDNS = {{"10.0.0.1"}}};
  ASSERT_FALSE(writeFile(dir_.file("paused"), "unreported"));
  ASSERT_FALSE(writeFile(dir_.file("probe-armed"), "v2 x 1\n"));
  auto d = makeDaemon();
  startPaired(*d, old);
  ASSERT_TRUE(d->currentProxy()->Paused());
  auto before = d->currentProxy();
  d->setServerPause(clock_.unixSeconds() + 600);  // a timed pause of the old identity

  // Another service than its own: an administrator's request (the token from the data folder).
  Result<std::string> token = readFile(dir_.file("admin-token"));
  ASSERT_TRUE(token);
  Result<PairResult> r = pair(*d, "ABCD-1234", "other.vorel.example", *token);
  ASSERT_TRUE(r) << r.error().text();
  std::optional<Config> cfg = saved();
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->UUID, "device-1");
  EXPECT_EQ(cfg->Server, "other.vorel.example");
  EXPECT_EQ(cfg->BootstrapResolvers, old.BootstrapResolvers) << "not the system's current 192.0.2.53";
  EXPECT_EQ(cfg->SearchDomains, old.SearchDomains);
  EXPECT_EQ(cfg->OriginalDNS, old.OriginalDNS);
  EXPECT_FALSE(fileExists(dir_.file("paused")));
  EXPECT_FALSE(fileExists(dir_.file("probe-armed")));
  EXPECT_FALSE(d->pauseUnreported());
  EXPECT_EQ(d->timedView(clock_.unixSeconds()).until, 0);
  EXPECT_FALSE(before->Paused()) << "the old identity's pause is dropped with it";
  ASSERT_NE(d->currentProxy(), before);
  EXPECT_FALSE(d->currentProxy()->Paused());
  EXPECT_THAT(log_.text(), HasSubstr("[agent] re-pairing: the server no longer knows this computer's identity\n"));
  stopAndWait();
}

}  // namespace
}  // namespace vorel
