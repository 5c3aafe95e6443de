#include "tray/installer_download.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "net/http_client.h"

namespace vorel {
namespace {

// Where a redirect's Location leads, read against the address that answered with it: an absolute
// address as it is, "/path" on the same origin, anything else beside the last segment's folder.
std::string redirectTarget(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme = from.find("://");
  const size_t pathStart = scheme == std::string::npos ? std::string::npos : from.find('/', scheme + 3);
  const std::string origin = pathStart == std::string::npos ? from : from.substr(0, pathStart);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string base = pathStart == std::string::npos ? origin + "/" : from.substr(0, from.rfind('/') + 1);
  return base + location;
}

class HttpInstallerSource : public InstallerSource {
 public:
  explicit HttpInstallerSource(std::chrono::milliseconds limit)
      : limit_(limit), client_(net::HttpSettings{.totalLimit = limit}) {}

  asio::awaitable<Result<Response>> get(std::string url, std::function<Error(std::string_view, int)> allow) override {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    for (int requests = 1;; ++requests) {
      // The body is held whole (the client has no streaming form): one byte past the limit is
      // enough for fetchInstaller to refuse it.
      net::HttpRequest request{.url = url, .maxBody = kInstallerLimit + 1, .maxErrorBody = 4096};
      Result<net::HttpResponse> answer = co_await client_.send(std::move(request));
      if (!answer) co_return answer.error();
      const long status = answer->status;
      const std::string location = answer->header("Location");
      if (status >= 300 && status < 400 && !location.empty()) {
        const std::string target = redirectTarget(url, location);
        if (Error err = allow(target, requests)) co_return err;
        if (std::chrono::steady_clock::now() >= deadline) {
          co_return errorf("the download took longer than {} minutes",
                           std::chrono::duration_cast<std::chrono::minutes>(limit_).count());
        }
        url = target;
        continue;
      }
      auto body = std::make_shared<std::string>(std::move(answer->body));
      Response response{.status = static_cast<int>(status), .next = [body]() -> asio::awaitable<Result<std::string>> {
                          co_return std::exchange(*body, std::string());
                        }};
      co_return response;
    }
  }

 private:
  std::chrono::milliseconds limit_;
  net::HttpClient client_;
};

}  // namespace

std::unique_ptr<InstallerSource> httpInstallerSource(std::chrono::milliseconds limit) {
  return std::make_unique<HttpInstallerSource>(limit);
}

}  // namespace vorel
