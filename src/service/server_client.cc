#include "service/server_client.h"

#include "net/bootstrap.h"

namespace vorel {

ServerClient::ServerClient(const Config& cfg)
    : cfg_(cfg), http_(net::bootstrapTransport(cfg.BootstrapResolvers.value_or(std::vector<std::string>{}))) {}

std::shared_ptr<ServerClient> newServerClient(const Config& cfg) { return std::make_shared<ServerClient>(cfg); }

}  // namespace vorel
