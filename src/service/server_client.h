// The client of the filtering service's JSON API, for one Config. Its HTTP client reaches the
// service through the bootstrap transport (the service's name is looked up through the bootstrap
// resolvers, never the system resolver). Shared by the daemon's tasks; nothing in it changes after
// construction.
#pragma once

#include <memory>

#include "config/config.h"
#include "net/http_client.h"

namespace vorel {

class ServerClient {
 public:
  explicit ServerClient(const Config& cfg);
  const Config& cfg() const { return cfg_; }
  net::HttpClient& http() { return *http_; }

 private:
  const Config cfg_;
  std::unique_ptr<net::HttpClient> http_;
};

std::shared_ptr<ServerClient> newServerClient(const Config& cfg);

}  // namespace vorel
