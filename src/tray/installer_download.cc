#include "tray/installer_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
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
  explicit HttpInstallerSource(std::chrono::milliseconds limit) : limit_(limit) {}

  asio::awaitable<Result<Response>> get(std::string url, std::function<Error(std::string_view, int)> allow) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit_;
    for (int requests = 1;; ++requests) {
      // Rounded up: a request's limit then never ends before the download's, and a request that
      // runs out of time is told as the download running out (not as a timeout of its own).
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) co_return tooLong();
      // The client's limit is for each of its exchanges, and an exchange cannot be cut short from
      // outside: each request of the chain therefore gets a client of its own whose limit is the
      // time the whole download has left, so the redirects share one limit.
      net::HttpClient client(net::HttpSettings{.totalLimit = left,
                                               .connectLimit = std::min(left, net::HttpSettings().connectLimit),
                                               .tlsLimit = std::min(left, net::HttpSettings().tlsLimit)});
      // The body is held whole (the client has no streaming form): one byte past the limit is
      // enough for fetchInstaller to refuse it.
      net::HttpRequest request{.url = url, .maxBody = kInstallerLimit + 1, .maxErrorBody = 4096};
      Result<net::HttpResponse> answer = co_await client.send(std::move(request));
      if (!answer && Clock::now() >= deadline) co_return wrapf(answer.error(), "{} ({})", tooLong(), answer.error());
      if (!answer) co_return answer.error();
      const long status = answer->status;
      const std::string location = answer->header("Location");
      if (status >= 300 && status < 400 && !location.empty()) {
        const std::string target = redirectTarget(url, location);
        if (Error err = allow(target, requests)) co_return err;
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
  Error tooLong() const { return errorf("the download took longer than {}", formatDuration(limit_)); }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<InstallerSource> httpInstallerSource(std::chrono::milliseconds limit) {
  return std::make_unique<HttpInstallerSource>(limit);
}

}  // namespace vorel
