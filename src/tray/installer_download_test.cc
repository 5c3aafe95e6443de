#include "tray/installer_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/testing.h"
#include "net/fake_http_server.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using net::FakeHttpServer;

const std::string kInstaller = "MSI bytes of a newer Vorel";

std::string sha256Of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hexDigest();
}

// The package host on one loopback port: /latest/vorel.msi sends the client on (by path alone) to
// /files/vorel-2.0.0.msi, which is the installer; /elsewhere sends it to another host.
class InstallerDownloadTest : public testing::Test {
 protected:
  InstallerDownloadTest()
      : server_(io_, [](const FakeHttpServer::Request& r) {
          if (r.target == "/latest/vorel.msi")
            return FakeHttpServer::Reply{.status = 302, .headers = {{"Location", "/files/vorel-2.0.0.msi"}}};
          if (r.target == "/files/vorel-2.0.0.msi") return FakeHttpServer::Reply{.body = kInstaller};
          // A slow redirect, then an address that never answers.
          if (r.target == "/slow/vorel.msi") {
            std::this_thread::sleep_for(700ms);
            return FakeHttpServer::Reply{.status = 302, .headers = {{"Location", "/stalled/vorel.msi"}}};
          }
          if (r.target == "/stalled/vorel.msi") return FakeHttpServer::Reply{.silent = true};
          if (r.target == "/elsewhere")
            return FakeHttpServer::Reply{.status = 301, .headers = {{"Location", "http://127.0.0.2:9/x.msi"}}};
          return FakeHttpServer::Reply{.status = 404};
        }) {}

  std::string prefix() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

  Result<std::string> fetch(const std::string& path, const std::string& sum) {
    std::optional<Result<std::string>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          out = co_await fetchInstaller(*source_, dir_.path(), prefix(), prefix() + path, sum, "2.0.0");
        },
        asio::detached);
    while (!out && io_.run_one_for(10s) > 0) {
    }
    return out.value();
  }

  asio::io_context io_;
  FakeHttpServer server_;
  TempDir dir_;
  std::unique_ptr<InstallerSource> source_ = httpInstallerSource(30s);
};

TEST_F(InstallerDownloadTest, FollowsARedirectOnThePackageHostAndKeepsTheVerifiedFile) {
  Result<std::string> path = fetch("latest/vorel.msi", sha256Of(kInstaller));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, installerPath(dir_.path(), "2.0.0"));
  {
    std::ifstream in(*path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), kInstaller);
  }
  std::vector<std::string> asked;
  for (const FakeHttpServer::Request& r : server_.requests()) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/latest/vorel.msi", "/files/vorel-2.0.0.msi"}));
}

TEST_F(InstallerDownloadTest, ARedirectAwayFromThePackageHostIsRefusedBeforeItIsFollowed) {
  Result<std::string> path = fetch("elsewhere", sha256Of(kInstaller));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "refusing a redirect to 127.0.0.2:9: installers come from " + prefix() + " only");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(installerPath(dir_.path(), "2.0.0")));
}


TEST_F(InstallerDownloadTest, TheRedirectsShareOneTimeLimit) {
  // 0.7 s for the redirect leaves 0.3 s of the 1 s limit for the request after it, not a second
  // whole limit of its own.
  source_ = httpInstallerSource(1s);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> path = fetch("slow/vorel.msi", sha256Of(kInstaller));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text().substr(0, 34), "the download took longer than 1s (") << path.error().text();
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(installerPath(dir_.path(), "2.0.0")));
}

}  // namespace
}  // namespace vorel
