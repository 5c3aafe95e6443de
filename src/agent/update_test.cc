/*
 * Exercises the update code at two levels: the pure functions through tables of accepted and
 * refused input, and the Daemon's check loop against a fake package host on the loopback address.
 * The fixture replaces the loop's waits, random extras and transport with hooks, so a schedule of
 * several days runs at once and leaves its delays in waits_ and bounds_. A test first queues
 * replies and picks the wait or request at which the stop is released, then runs the loop or a
 * single check, and last compares the waits, requests, offer and log. The stop stays released, so
 * each test runs the loop once.
 */
#include "agent/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <deque>

#include "agent/daemon_fixture.h"
#include "base/text.h"
#include "net/fake_http_server.h"

namespace vorel {

// GoogleTest finds this by the argument's namespace, so it has to stand in vorel itself: that
// lookup would not see it inside the unnamed namespace below.
void PrintTo(const UpdateOffer& o, std::ostream* os) {
  *os << "{" << quote(o.Version) << ", " << quote(o.URL) << ", " << quote(o.SHA256) << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Eq;
using testing::IsEmpty;
using testing::StartsWith;

// Passed explicitly to validInstallerURL and updateOffer, so those tables hold for whatever host
// the build is configured with. The fixture's manifests use build::kPackageHost instead, because
// checkForUpdate relies on the default argument.
constexpr char kPackageHost[] = "downloads.vorel.example";
// Has the form updateOffer demands, 64 lower-case hex digits. It must contain letters, or the
// upper-case variant made from it would be the same string and pass.
constexpr char kHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseVersion, AcceptsOnlyDottedDecimals) {
  struct Case {
    std::string text;
    std::optional<std::vector<int64_t>> want;
  };
  // The limits are tried on both sides: 9 digits in a component pass and 10 fail, 32 characters
  // pass and 33 fail. Leading zeros carry no meaning, so "007" reads as 7. "1.2." fails because
  // the part after its last dot is empty. The text with a NUL inside is built with an explicit
  // length, as it would otherwise end at the NUL and be tested as plain "1".
  const Case cases[] = {
      {"0", std::vector<int64_t>{0}},
      {"0.2.17", std::vector<int64_t>{0, 2, 17}},
      {"007.10", std::vector<int64_t>{7, 10}},
      {"999999999.1", std::vector<int64_t>{999999999, 1}},
      // 32 characters
      {"10.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", std::vector<int64_t>{10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"", std::nullopt},
      {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", std::nullopt},  // 33 characters
      {"v1.2", std::nullopt},
      {"1.2-rc1", std::nullopt},
      {".1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..2", std::nullopt},
      {".", std::nullopt},
      {"1234567890", std::nullopt},
      {"1.1234567890", std::nullopt},
      {" 1.2", std::nullopt},
      {"1.2 ", std::nullopt},
      {"1. 2", std::nullopt},
      {"1.2+build", std::nullopt},
      {"+1.2", std::nullopt},
      {"-1.2", std::nullopt},
      {"0x1.2", std::nullopt},
      {"1,2", std::nullopt},
      {"1.2\n", std::nullopt},
      {std::string("1\0.2", 4), std::nullopt},
      {"\u0661.\u0662", std::nullopt},  // Arabic-Indic digits
      {"\uff11.\uff12", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.text));
    EXPECT_EQ(parseVersion(c.text), c.want);
  }
}

TEST(NewerVersion, ComparesComponentsAsNumbers) {
  struct Case {
    std::string running, candidate;
    bool want;
  };
  const Case cases[] = {
      {"0.2.17", "0.2.18", true},
      {"0.2.18", "0.10", true},
      {"0.10", "0.2.18", false},
      {"9", "10", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0.1", true},
      {"1.2.0.1", "1.2", false},
      {"0.2.17", "0.2.17", false},
      {"1.0", "0.9.9", false},
      {"0.2.17", "1", true},
      {"dev", "1.0", false},
      {"0.2.17", "v1.0", false},
      {"0.2.17", "", false},
      {"0.2.17-dirty", "1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running + " → " + c.candidate);
    EXPECT_EQ(newerVersion(c.running, c.candidate), c.want);
  }
}

TEST(ValidInstallerURL, OnlyTheStrictFormOnThePackageHost) {
  const std::string base = std::string("https://") + kPackageHost;
  // The scheme is lowered before it is compared, hence the accepted "HTTPS"; the host is compared
  // byte for byte, hence the refusal below of the same host in capitals.
  const std::string accepted[] = {
      base + "/vorel-1.0.0.msi",
      base + "/releases/1.0/vorel_x64~1.msi",
      "HTTPS://" + std::string(kPackageHost) + "/vorel.msi",
      base + "/a.msi",
  };
  for (const std::string& url : accepted) EXPECT_TRUE(validInstallerURL(url, kPackageHost)) << url;

  // Each address is meant to break one rule. "/.msi" has an extension but no name: its file part
  // is 4 characters and more than 4 are needed. "/vorel..msi" leaves no directory, yet is refused
  // because ".." is looked for anywhere in the path. The last one consists of permitted characters
  // only and fails on its length, over 2048.
  const std::string refused[] = {
      // scheme
      "http://" + std::string(kPackageHost) + "/vorel.msi",
      "ftp://" + std::string(kPackageHost) + "/vorel.msi",
      "https:" + std::string(kPackageHost) + "/vorel.msi",
      "https:/" + std::string(kPackageHost) + "/vorel.msi",
      " " + base + "/vorel.msi",
      "//" + std::string(kPackageHost) + "/vorel.msi",
      // host
      base + ":443/vorel.msi",
      base + ":/vorel.msi",
      base + ":8443/vorel.msi",
      "https://user@" + std::string(kPackageHost) + "/vorel.msi",
      "https://user:pw@" + std::string(kPackageHost) + "/vorel.msi",
      "https://evil.example/vorel.msi",
      base + ".evil.example/vorel.msi",
      "https://evil.example/" + std::string(kPackageHost) + "/vorel.msi",
      "https://evil.example\\@" + std::string(kPackageHost) + "/vorel.msi",
      "https://evil.example#@" + std::string(kPackageHost) + "/vorel.msi",
      base + "./vorel.msi",
      "https://Downloads.vorel.example/vorel.msi",
      "https://DOWNLOADS.VOREL.EXAMPLE/vorel.msi",
      "https://d\xd0\xbewnloads.vorel.example/vorel.msi",  // a Cyrillic о
      "https://xn--dwnloads-9nf.vorel.example/vorel.msi",
      "https:///vorel.msi",
      // query and fragment, even empty ones
      base + "/vorel.msi?",
      base + "/vorel.msi?v=1",
      base + "/vorel.msi#",
      base + "/vorel.msi#top",
      base + "?/vorel.msi",
      // the file
      base,
      base + "/",
      base + "/.msi",
      base + "/vorel.exe",
      base + "/vorel.MSI",
      base + "/vorel.msi.exe",
      base + "/vorel.msi/",
      // the path
      base + "/a/../vorel.msi",
      base + "/../vorel.msi",
      base + "/vorel..msi",
      base + "/%2e%2e/vorel.msi",
      base + "/%2E%2E/vorel.msi",
      base + "/vorel%2Emsi",
      base + "/a%20b.msi",
      base + "/a\\..\\vorel.msi",
      base + "/a\\vorel.msi",
      base + "//evil.example/vorel.msi",
      base + "/a b.msi",
      base + "/a\tb.msi",
      base + "/vorel.msi\n",
      base + "/v\xc3\xb6rel.msi",
      base + "/a;b.msi",
      base + "/a@b.msi",
      base + "/" + std::string(2100, 'a') + ".msi",
  };
  for (const std::string& url : refused) EXPECT_FALSE(validInstallerURL(url, kPackageHost)) << quote(url);
  // No host at all is no package host.
  EXPECT_FALSE(validInstallerURL("https:///vorel.msi", ""));
}

TEST(DecodeUpdateManifest, ReadsEntriesAndRefusesAnythingButAnObject) {
  Result<UpdateManifest> m = decodeUpdateManifest(
      R"({"windows": {"version": "1.0.0", "url": "u", "sha256": "h", "size": 7},
          "linux": 5, "mac": {"version": 2, "url": null}})");
  ASSERT_TRUE(m) << m.error().text();
  // The unknown "size" is ignored and "linux", not being an object, is dropped. "mac" stays with
  // three empty fields, since its version is a number, its url null and its hash missing.
  EXPECT_EQ(*m, (UpdateManifest{{"windows", {.version = "1.0.0", .url = "u", .sha256 = "h"}}, {"mac", {}}}));

  // The nested case is well-formed JSON, so depth alone can refuse it: the outer object opens at
  // depth 0 and the brackets at 1 to 33, the last of which is over the limit of 32.
  const std::pair<std::string, std::string> refused[] = {
      {"", "update manifest: not valid JSON"},
      {"<html>", "update manifest: not valid JSON"},
      {R"({"windows": )", "update manifest: not valid JSON"},
      {"[]", "update manifest: not a JSON object"},
      {"null", "update manifest: not a JSON object"},
      {R"({"windows": )" + std::string(33, '[') + std::string(33, ']') + "}",
       "update manifest: nested deeper than 32 levels"},
  };
  for (const auto& [body, text] : refused) {
    Result<UpdateManifest> bad = decodeUpdateManifest(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().text(), text);
  }
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The defaults pass every check, so a case that replaces one argument fails for that reason alone.
UpdateManifestEntry windowsEntry(std::string version, std::string url = std::string("https://") + kPackageHost + "/v.msi",
                                 std::string sha256 = kHash) {
  return {.version = std::move(version), .url = std::move(url), .sha256 = std::move(sha256)};
}

TEST(UpdateOffer, TheAddressAndHashOnlyWhenBothPass) {
  const std::string url = std::string("https://") + kPackageHost + "/v.msi";
  const UpdateOffer full{.Version = "1.0.0", .URL = url, .SHA256 = kHash};
  const UpdateOffer versionOnly{.Version = "1.0.0"};
  struct Case {
    std::string name;
    UpdateManifest manifest;
    UpdateOffer want;
    // Goes last so that a case may leave it out; only the one about another platform names it.
    std::string platform = kInstallerPlatform;
  };
  std::string upper = kHash;
  // The cast to unsigned char comes first because toupper is undefined for negative values, which
  // a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A bad address or hash costs the offer both of them but not its version, while a version that
  // is not newer than 0.2.17 leaves nothing at all. In the first case the "linux" entry is newer
  // still and must not be picked. The "linux" platform case has a valid address and hash, and they
  // are withheld because of the platform.
  const Case cases[] = {
      {"a full offer", {{"windows", windowsEntry("1.0.0")}, {"linux", windowsEntry("2.0.0")}}, full},
      {"an upper-case hash", {{"windows", windowsEntry("1.0.0", url, upper)}}, versionOnly},
      {"a 63-digit hash", {{"windows", windowsEntry("1.0.0", url, std::string(kHash).substr(1))}}, versionOnly},
      {"no hash", {{"windows", windowsEntry("1.0.0", url, "")}}, versionOnly},
      {"a port", {{"windows", windowsEntry("1.0.0", std::string("https://") + kPackageHost + ":443/v.msi")}}, versionOnly},
      {"a query", {{"windows", windowsEntry("1.0.0", url + "?x=1")}}, versionOnly},
      {"http", {{"windows", windowsEntry("1.0.0", std::string("http://") + kPackageHost + "/v.msi")}}, versionOnly},
      {"another host", {{"windows", windowsEntry("1.0.0", "https://evil.example/v.msi")}}, versionOnly},
      {".exe", {{"windows", windowsEntry("1.0.0", std::string("https://") + kPackageHost + "/v.exe")}}, versionOnly},
      {".MSI", {{"windows", windowsEntry("1.0.0", std::string("https://") + kPackageHost + "/v.MSI")}}, versionOnly},
      {"no address", {{"windows", windowsEntry("1.0.0", "")}}, versionOnly},
      {"another platform's entry", {{"linux", windowsEntry("1.0.0")}}, versionOnly, "linux"},
      {"the running version", {{"windows", windowsEntry("0.2.17")}}, {}},
      {"the running version written longer", {{"windows", windowsEntry("0.2.17.0")}}, {}},
      {"an older version", {{"windows", windowsEntry("0.2.9")}}, {}},
      {"an unparsable version", {{"windows", windowsEntry("v1.0.0")}}, {}},
      {"no version", {{"windows", windowsEntry("")}}, {}},
      {"no entry for the platform", {{"linux", windowsEntry("1.0.0")}}, {}},
      {"an empty manifest", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updateOffer(c.manifest, c.platform, "0.2.17", kPackageHost), c.want);
  }
}

TEST(FailedCheckDelay, DoublesUpToItsCapAndStaysThere) {
  const UpdateTiming timing;
  // Seven earlier failures are the first to reach the cap: 15 min × 128 is 32 h, cut to 24 h,
  // while six give 16 h. INT_MAX shows that the count is clamped before the shift, which would be
  // undefined for so large a number.
  for (int failures : {7, 8, 9, 1000, INT_MAX}) EXPECT_EQ(failedCheckDelay(timing, failures), 24h) << failures;
}

// A daemon whose update checks ask a fake package host, with waits that end at once (recorded, the
// test's stop released at the chosen one) and random extras at the top of their range.
class UpdateTest : public DaemonTest {
 protected:
  // The version has to be one that parses: with "dev" the loop would return at once, and with
  // other text no manifest would count as newer. The hooks capture the fixture, so the daemon may
  // use them only while the fixture lives.
  std::shared_ptr<Daemon> updatingDaemon(bool paired = true) {
    auto d = makeDaemon();
    d->version = "0.2.17";
    d->updateBase = "http://127.0.0.1:" + std::to_string(packages_.port());
    // Called for each fetch, so a test may still change transportLimit_ after the daemon is made.
    // The resolvers are ignored, as the fake host is reached by its address.
    d->newUpdateTransport = [this](const std::vector<std::string>&) {
      return std::make_shared<net::HttpClient>(net::HttpSettings{.totalLimit = transportLimit_});
    };
    // One millisecond under the bound is the largest extra the real generator can give, so every
    // recorded wait is the longest possible. The loop does not ask when the bound is zero, so the
    // result is never negative.
    d->updateExtra = [this](std::chrono::milliseconds below) {
      bounds_.push_back(below);
      return below - 1ms;
    };
    d->updateWait = [this](std::chrono::milliseconds delay) { return recordWait(delay); };
    if (paired) d->attach(kPaired, nullptr);
    return d;
  }
  asio::awaitable<void> recordWait(std::chrono::milliseconds delay) {
    waits_.push_back(delay);
    // The loop looks at the stop right after each wait, so releasing it at wait N lets N − 1
    // checks run. The size is at least 1 here, so a stopAtWait_ of 0 never releases it.
    if (waits_.size() == stopAtWait_) checksStop_.release();
    co_return;
  }
  // Runs the check loop until it returns.
  void runChecks(Daemon& d) {
    // Shared with the coroutine, so that setting it stays valid even if the coroutine outlives
    // this call.
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(io_, [&d, this, ended]() -> asio::awaitable<void> {
      co_await d.runUpdateChecks(checksStop_);
      *ended = true;
    }, asio::detached);
    turnUntil([&] { return *ended; });
  }
  // Runs one check directly, without the loop, its waits or its stop.
  bool check(Daemon& d) {
    return await<bool>([&] { return d.checkForUpdate(); });
  }
  net::FakeHttpServer::Reply answer(const net::FakeHttpServer::Request&) {
    // Runs before a reply is chosen, so the hook acts while the daemon's exchange is still open.
    if (onRequest_) onRequest_();
    if (replies_.empty()) return fallback_;
    // Copied, because pop_front destroys the element that front refers to.
    net::FakeHttpServer::Reply next = replies_.front();
    replies_.pop_front();
    return next;
  }
  static net::FakeHttpServer::Reply manifest(const std::string& version, size_t paddedTo = 0) {
    // The "linux" version is higher than the "windows" versions the tests use, so an offer taken
    // from the wrong entry would show as 9.9.9.
    std::string body = fmt::format(R"({{"linux":{{"version":"9.9.9"}},"windows":{{"version":"{}","url":"https://{}/vorel-{}.msi","sha256":"{}"}}}})",
                                   version, build::kPackageHost, version, kHash);
    // JSON allows spaces after the value, so padding changes the length and nothing else; a
    // refusal of the padded body can only come from its size.
    if (body.size() < paddedTo) body.append(paddedTo - body.size(), ' ');
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
  }
  static UpdateOffer fullOffer(const std::string& version) {
    return {.Version = version, .URL = fmt::format("https://{}/vorel-{}.msi", build::kPackageHost, version),
            .SHA256 = kHash};
  }
  UpdateOffer offerOf(Daemon& d) {
    std::shared_ptr<const UpdateOffer> offer = d.currentOffer();
    // No offer before the first manifest and an empty offer after a withdrawal look the same to
    // the tests.
    return offer ? *offer : UpdateOffer{};
  }

  std::deque<net::FakeHttpServer::Reply> replies_;
  // A request beyond the queued replies fails its check, so it shows up instead of passing
  // unnoticed.
  net::FakeHttpServer::Reply fallback_{.status = 500};
  std::function<void()> onRequest_;
  // Declared after the replies and the hook that its handler reads, so it is destroyed before
  // them.
  net::FakeHttpServer packages_{io_, [this](const net::FakeHttpServer::Request& r) { return answer(r); }};
  std::chrono::milliseconds transportLimit_ = 5s;
  OneShot checksStop_;
  size_t stopAtWait_ = 0;
  std::vector<std::chrono::milliseconds> waits_, bounds_;
};

TEST_F(UpdateTest, FailuresBackOffToADayAndASuccessStartsOver) {
  auto d = updatingDaemon();
  replies_.assign(8, {.status = 500});
  replies_.push_back(manifest("1.0.0"));
  replies_.push_back({.status = 503});
  // Ten replies are queued, so the eleventh wait comes after the last of them and ends the loop
  // before an eleventh request.
  stopAtWait_ = 11;
  runChecks(*d);

  struct Wait {
    std::chrono::milliseconds base, extraBelow;
  };
  // The extra after a failure stays below half of its base, so 15 min allows 450 s and the capped
  // 24 h allows 12 h. The eighth failure has seven before it, which is where doubling meets the
  // cap.
  const Wait want[] = {
      {180s, 600s},                                                    // the first check
      {15min, 450s}, {30min, 15min}, {1h, 30min}, {2h, 1h}, {4h, 2h},  // failures
      {8h, 4h}, {16h, 8h}, {24h, 12h},                                 // … the eighth
      {24h, 2h},                                                       // after the manifest came
      {15min, 450s},                                                   // a failure starts over
  };
  std::vector<std::chrono::milliseconds> wantWaits, wantBounds;
  for (const Wait& w : want) {
    wantWaits.push_back(w.base + w.extraBelow - 1ms);
    wantBounds.push_back(w.extraBelow);
  }
  EXPECT_THAT(waits_, ElementsAreArray(wantWaits));
  EXPECT_THAT(bounds_, ElementsAreArray(wantBounds));
  EXPECT_EQ(packages_.requests().size(), 10u);
  EXPECT_EQ(offerOf(*d), fullOffer("1.0.0")) << "a failed check keeps the offer";
  // The text stops at "HTTP 50" to match both statuses: eight answers of 500 and one of 503.
  EXPECT_EQ(occurrences(log_.text(), "[agent] update check failed (retrying sooner): update manifest: HTTP 50"), 9u);
}

TEST_F(UpdateTest, UnpairedAsksNothingAndWaitsADay) {
  auto d = updatingDaemon(/*paired=*/false);
  stopAtWait_ = 3;
  runChecks(*d);
  // Being unpaired counts as a success, so the daily delay follows rather than the retry delay.
  // Three waits enclose two checks, neither of which sends a request.
  EXPECT_THAT(waits_, ElementsAre(180s + 600s - 1ms, 24h + 2h - 1ms, 24h + 2h - 1ms));
  EXPECT_THAT(packages_.requests(), IsEmpty());
  EXPECT_EQ(d->UpdateAvailable(), "");
}

TEST_F(UpdateTest, ADevelopersBuildNeverAsks) {
  auto d = updatingDaemon();
  d->version = "dev";
  // Not reached as long as the loop returns early; if it did run, this would end it and let the
  // expectations below fail rather than leave the test turning.
  stopAtWait_ = 2;
  runChecks(*d);  // returns without a stop
  EXPECT_THAT(waits_, IsEmpty());
  EXPECT_THAT(bounds_, IsEmpty());
  EXPECT_THAT(packages_.requests(), IsEmpty());
}

TEST_F(UpdateTest, AStopDoesNotWaitForACheckInFlight) {
  transportLimit_ = 300ms;  // how long the unanswered exchange keeps the daemon after the test
  auto d = updatingDaemon();
  fallback_ = {.silent = true};
  // The stop comes from the request itself, so it is certain to fall within a check and not within
  // a wait.
  onRequest_ = [&] { checksStop_.release(); };
  runChecks(*d);
  EXPECT_EQ(packages_.requests().size(), 1u);
  EXPECT_EQ(log_.text(), "") << "the check has not ended";
}

TEST_F(UpdateTest, ACheckReplacesTheOfferOnlyWhenItGetsTheManifest) {
  auto d = updatingDaemon();
  const std::string available = std::string(kLogStamp) + "[agent] version 1.1.0 is available (running 0.2.17) — nothing was downloaded\n";
  const std::string failed = std::string(kLogStamp) + "[agent] update check failed (retrying sooner): ";
  struct Case {
    std::string name;
    net::FakeHttpServer::Reply reply;
    bool ok;
    UpdateOffer offer;
    testing::Matcher<std::string> log;
    bool unreachable = false;
  };
  // The log is compared for the second check only. An offer is announced when its version differs
  // from the 1.0.0 before it, so repeating or withdrawing it logs nothing. The two padded bodies
  // sit at 65537 and 65536 bytes, on either side of the limit.
  const Case cases[] = {
      {"the same offer again", manifest("1.0.0"), true, fullOffer("1.0.0"), Eq("")},
      {"a newer one", manifest("1.1.0"), true, fullOffer("1.1.0"), Eq(available)},
      {"the running version withdraws it", manifest("0.2.17"), true, {}, Eq("")},
      {"no entry withdraws it", {.status = 200, .body = R"({"linux":{"version":"9.9.9"}})"}, true, {}, Eq("")},
      {"not found", {.status = 404, .body = "gone"}, false, fullOffer("1.0.0"),
       Eq(failed + "update manifest: HTTP 404\n")},
      {"garbage", {.status = 200, .body = "<html>sorry</html>"}, false, fullOffer("1.0.0"),
       Eq(failed + "update manifest: not valid JSON\n")},
      {"a body over 64 KiB", manifest("1.1.0", kUpdateManifestLimit + 1), false, fullOffer("1.0.0"),
       Eq(failed + "update manifest: longer than 65536 bytes\n")},
      {"a body of exactly 64 KiB", manifest("1.1.0", kUpdateManifestLimit), true, fullOffer("1.1.0"), Eq(available)},
      {"an unreachable host", {}, false, fullOffer("1.0.0"), StartsWith(failed + "Get \"http://127.0.0.1:"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reachable = d->updateBase;
    // Each case starts from an offer of 1.0.0.
    replies_ = {manifest("1.0.0"), c.reply};
    // This first check also undoes what the previous case left, whether a newer offer or none.
    ASSERT_TRUE(check(*d));
    ASSERT_EQ(offerOf(*d), fullOffer("1.0.0"));
    log_.clear();
    if (c.unreachable) {
      // A port that was just free: nothing listens there once the acceptor is closed.
      asio::ip::tcp::acceptor taken(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // Port 0 let the system choose, so the number has to be read back while the acceptor is
      // open; it closes at the end of this block, before the check runs.
      d->updateBase = "http://127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    }
    EXPECT_EQ(check(*d), c.ok);
    // Restored at once, as the next case's first check needs the fake host again.
    d->updateBase = reachable;
    EXPECT_EQ(offerOf(*d), c.offer);
    EXPECT_EQ(d->UpdateAvailable(), c.offer.Version);
    const Status s = d->status();
    // The status record must carry the same three values as the offer, and empty ones after a
    // withdrawal.
    EXPECT_EQ((UpdateOffer{s.UpdateAvailable, s.UpdateURL, s.UpdateSHA256}), c.offer);
    EXPECT_THAT(log_.text(), c.log);
  }
  // Every request is a plain GET of the manifest, with nothing of the agent's own.
  for (const net::FakeHttpServer::Request& r : packages_.requests()) {
    EXPECT_EQ(r.method + " " + r.target, "GET /latest.json");
    EXPECT_EQ(r.header("X-Vorel-Device"), "");
    EXPECT_EQ(r.header("Authorization"), "");
  }
}

}  // namespace
}  // namespace vorel
