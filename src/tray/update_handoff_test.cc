#include "tray/update_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>

#include "base/crypto.h"
#include "base/log.h"
#include "tray/tray_testing.h"

namespace vorel {
namespace {

constexpr char kPrefix[] = "https://downloads.vorel.example/";
const std::string kSum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(UpdateHandoff, SanitizeVersionAndThePath) {
  struct Case {
    const char* version;
    const char* clean;
  } cases[] = {{"1.4.2", "1.4.2"}, {"V1.4.2", "1.4.2"}, {"1.4.2-rc1", "1.4.21"}, {"beta", "new"},
               {".", "new"},       {"", "new"},         {"../../x1", "....1"}};
  for (const Case& c : cases) EXPECT_EQ(sanitizeVersion(c.version), c.clean) << c.version;
  EXPECT_EQ(installerPath("/home/u/.local/share/Vorel/updates", "2.0.0"),
            "/home/u/.local/share/Vorel/updates/vorel-2.0.0-x64.msi");
  EXPECT_EQ(installerPath("C:\\Users\\u\\AppData\\Local\\Vorel\\updates\\", "beta"),
            "C:\\Users\\u\\AppData\\Local\\Vorel\\updates\\vorel-new-x64.msi");
}

TEST(UpdateHandoff, OnlyThePackageHostAndAtMostFourRedirects) {
  for (const char* url : {"http://downloads.vorel.example/vorel.msi", "https://downloads.vorel.example.evil/v.msi",
                          "https://downloads.vorel.example:8443/v.msi", "HTTPS://downloads.vorel.example/v.msi",
                          "https://evil.example/https://downloads.vorel.example/"}) {
    EXPECT_EQ(installerAddressVerdict(url, kPrefix).text(), "refusing an installer from an unexpected host") << url;
  }
  EXPECT_FALSE(installerAddressVerdict("https://downloads.vorel.example/vorel-2.0.0.msi", kPrefix));

  for (int made = 1; made <= 4; ++made)
    EXPECT_FALSE(redirectVerdict("https://downloads.vorel.example/b", made, kPrefix));
  EXPECT_EQ(redirectVerdict("https://downloads.vorel.example/b", 5, kPrefix).text(),
            "too many redirects fetching the installer");
  EXPECT_EQ(redirectVerdict("https://mirror.example:8443/v.msi?x=1", 1, kPrefix).text(),
            "refusing a redirect to mirror.example:8443: installers come from https://downloads.vorel.example/ only");
}

TEST(UpdateHandoff, TheSizeLimitAndTheChecksum) {
  EXPECT_FALSE(verifyInstaller(kInstallerLimit, kSum, kSum));
  EXPECT_EQ(verifyInstaller(kInstallerLimit + 1, kSum, kSum).text(),
            "installer is larger than expected — not running it");
  std::string upper = kSum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verifyInstaller(10, kSum, upper));
  std::string other = kSum;
  other[0] = '0';
  EXPECT_TRUE(verifyInstaller(10, kSum, other).is(checksumMismatchError()));
  EXPECT_TRUE(verifyInstaller(10, kSum, kSum.substr(1)).is(checksumMismatchError()));
}

// A transport that follows the redirects it is given (asking first, as a real one must) and then
// answers with the pieces.
class ScriptedSource : public InstallerSource {
 public:
  asio::awaitable<Result<Response>> get(std::string url, std::function<Error(std::string_view, int)> allow) override {
    asked.push_back(url);
    int requests = 1;
    for (const std::string& target : redirects) {
      if (Error err = allow(target, requests)) co_return err;
      ++requests;
    }
    Response r;
    r.status = status;
    r.next = [this]() -> asio::awaitable<Result<std::string>> {
      if (failAfter == 0) co_return makeError("connection reset");
      --failAfter;
      if (pieces.empty()) co_return std::string();
      std::string piece = std::move(pieces.front());
      pieces.erase(pieces.begin());
      co_return piece;
    };
    co_return r;
  }

  std::vector<std::string> redirects, pieces, asked;
  int status = 200;
  int failAfter = -1;  // pieces handed out before a read fails; -1: never
};

class FetchInstallerTest : public testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Result<std::string> fetch(std::string sum, std::string url = "https://downloads.vorel.example/v.msi") {
    asio::io_context io;
    std::optional<Result<std::string>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await fetchInstaller(source_, dir_.string(), kPrefix, url, sum, "2.0.0");
        },
        asio::detached);
    io.run();
    return out.value();
  }
  bool fileLeft() const { return std::filesystem::exists(dir_ / "vorel-2.0.0-x64.msi"); }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("vorel-updates-" + std::to_string(std::random_device()()));
  ScriptedSource source_;
};

TEST_F(FetchInstallerTest, AVerifiedInstallerStays) {
  source_.pieces = {"an inst", "aller"};
  Result<std::string> path = fetch(sha256Hex("an installer"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(std::filesystem::path(*path), dir_ / "vorel-2.0.0-x64.msi");
  EXPECT_EQ(std::filesystem::file_size(*path), 12u);
}

TEST_F(FetchInstallerTest, AnyFailureLeavesNoFile) {
  struct Case {
    const char* name;
    std::vector<std::string> redirects;
    int status;
    int failAfter;
    std::string sum;
    std::string error;
  } cases[] = {
      {"a wrong checksum",
       {},
       200,
       -1,
       sha256Hex("something else"),
       "the downloaded installer did not match its published checksum — nothing was run"},
      {"a status other than 200", {}, 404, -1, sha256Hex("an installer"), "download failed: HTTP 404"},
      {"cut off part way", {}, 200, 1, sha256Hex("an installer"), "connection reset"},
      {"four redirects within the host", std::vector<std::string>(4, "https://downloads.vorel.example/b.msi"), 200, -1,
       sha256Hex("something else"), "the downloaded installer did not match its published checksum — nothing was run"},
      {"a fifth redirect", std::vector<std::string>(5, "https://downloads.vorel.example/b.msi"), 200, -1,
       sha256Hex("an installer"), "too many redirects fetching the installer"},
      {"a redirect elsewhere",
       {"https://mirror.example/v.msi"},
       200,
       -1,
       sha256Hex("an installer"),
       "refusing a redirect to mirror.example: installers come from https://downloads.vorel.example/ only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = ScriptedSource();
    source_.pieces = {"an inst", "aller"};
    source_.redirects = c.redirects;
    source_.status = c.status;
    source_.failAfter = c.failAfter;
    Result<std::string> path = fetch(c.sum);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), c.error);
    EXPECT_FALSE(fileLeft());
  }
  // An address off the package host is refused before any request.
  source_ = ScriptedSource();
  EXPECT_EQ(fetch(sha256Hex(""), "http://downloads.vorel.example/v.msi").error().text(),
            "refusing an installer from an unexpected host");
  EXPECT_EQ(source_.asked, std::vector<std::string>{});
}

TEST_F(FetchInstallerTest, SixtyFourMebibytesAndNotOneByteMore) {
  const std::string mebibyte(1 << 20, 'x');
  Sha256 whole;
  for (int i = 0; i < 64; ++i) whole.update(mebibyte);
  const std::string sum = whole.hexDigest();
  source_.pieces.assign(64, mebibyte);
  ASSERT_TRUE(fetch(sum));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "vorel-2.0.0-x64.msi"), kInstallerLimit);

  source_ = ScriptedSource();
  source_.pieces.assign(64, mebibyte);
  source_.pieces.push_back("x");
  Result<std::string> over = fetch(sum);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "installer is larger than expected — not running it");
  EXPECT_FALSE(fileLeft());
}

class UpdateNowTest : public testing::Test {
 protected:
  UpdateNowTest() : tray_(io_.get_executor(), icon_, desktop_, agent_, TraySettings{.websiteHost = "vorel.example"}) {
    agent_.current = Status{.Paired = true, .Protected = true, .UpdateAvailable = "2.0.0"};
    handoff_.websiteHost = "vorel.example";
    handoff_.fetchInstaller = [this](std::string url, std::string sum,
                                     std::string version) -> asio::awaitable<Result<std::string>> {
      fetched_.push_back(url + " " + sum + " " + version);
      icon_.calls.push_back("fetch");
      co_return fetchResult_;
    };
    handoff_.launchInstaller = [this](const std::string& path) {
      launched_.push_back(path);
      return launchError_;
    };
    handoff_.notify = [this](const std::string& text) { notices_.push_back(text); };
    handoff_.logHint = [] { return std::string("If you contact support, mention this file: /tmp/vorel-tray.log"); };
    run(tray_.poll());
    icon_.take();
    setLogSink(log_);
  }
  ~UpdateNowTest() override { setLogSink(nullptr); }
  // The log's lines without their times.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    std::string text = log_->text();
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at + 20, end - at - 20));
      at = end + 1;
    }
    log_->clear();
    return lines;
  }
  void run(asio::awaitable<void> step) {
    bool done = false;
    asio::co_spawn(io_, std::move(step), [&](std::exception_ptr) { done = true; });
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
  }
  void click(std::string url = "https://downloads.vorel.example/v.msi", std::string sum = kSum) {
    run(updateNow(tray_, handoff_, "2.0.0", url, sum));
  }

  asio::io_context io_;
  RecordingIcon icon_;
  FakeDesktop desktop_;
  FakeTrayAgent agent_;
  Tray tray_;
  UpdateHandoff handoff_;
  Result<std::string> fetchResult_ = std::string("/updates/vorel-2.0.0-x64.msi");
  Error launchError_;
  std::vector<std::string> fetched_, launched_, notices_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
};

TEST_F(UpdateNowTest, DownloadsVerifiesAndHandsOver) {
  click();
  EXPECT_EQ(icon_.take(), (std::vector<std::string>{"title update Downloading 2.0.0…", "disable update", "fetch",
                                                    "enable update", "title update Update to 2.0.0…"}));
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(launched_, std::vector<std::string>{"/updates/vorel-2.0.0-x64.msi"});
  EXPECT_EQ(desktop_.announced, std::vector<std::string>{});
  EXPECT_EQ(tray_.updateErr, "");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "[tray] update 2.0.0 verified at /updates/vorel-2.0.0-x64.msi — handing to Windows",
                          "[tray] update 2.0.0 handed to Windows; awaiting UAC"}));
}

TEST_F(UpdateNowTest, FailuresAreShownAndKeptForTheItem) {
  const std::string hint = "\n\nIf you contact support, mention this file: /tmp/vorel-tray.log";
  struct Case {
    const char* name;
    Result<std::string> fetched;
    Error launch;
    std::string message;
    std::vector<std::string> logged;
  } cases[] = {
      {"a checksum mismatch",
       checksumMismatchError(),
       Error(),
       "The downloaded update didn't match the one Vorel published, so it was not installed. You can get it from "
       "vorel.example/windows instead.",
       {"[tray] update 2.0.0 download failed: the downloaded installer did not match its published checksum — "
        "nothing was run"}},
      {"a download failure",
       makeError("download failed: HTTP 404"),
       Error(),
       "Couldn't download the update. You can get it from vorel.example/windows instead.",
       {"[tray] update 2.0.0 download failed: download failed: HTTP 404"}},
      {"the installer would not start",
       std::string("/updates/v.msi"),
       makeError("no rundll32"),
       "The update was downloaded but couldn't be started. You can get it from vorel.example/windows instead.",
       {"[tray] update 2.0.0 verified at /updates/v.msi — handing to Windows",
        "[tray] update 2.0.0 could not launch installer: no rundll32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetchResult_ = c.fetched;
    launchError_ = c.launch;
    desktop_.announced.clear();
    click();
    EXPECT_EQ(desktop_.announced, std::vector<std::string>{c.message + hint});
    EXPECT_EQ(logged(), c.logged);
    EXPECT_EQ(tray_.updateErrVersion, "2.0.0");
    EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Update to 2.0.0 failed — click to retry");
  }
  // The agent offers a newer version: the failure is forgotten.
  agent_.current.UpdateAvailable = "2.0.1";
  run(tray_.poll());
  EXPECT_EQ(tray_.updateErr, "");
  EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Update to 2.0.1…");
}

TEST_F(UpdateNowTest, AnOfferWithoutItsChecksumOpensTheWebsite) {
  click("https://downloads.vorel.example/v.msi", "");
  click("", kSum);
  EXPECT_EQ(fetched_, std::vector<std::string>{});
  EXPECT_EQ(desktop_.opened,
            (std::vector<std::string>{"https://vorel.example/windows", "https://vorel.example/windows"}));
}

}  // namespace
}  // namespace vorel
