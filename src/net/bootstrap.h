// The bootstrap transport: how the agent reaches the filtering service by name without the
// system resolver, which on a paired computer is the agent itself. The service's host name is
// looked up over plain DNS through the bootstrap resolvers captured at pairing, on a lookup thread
// of the transport's own so that a silent resolver never holds up the HTTP engine; the address is
// kept for the record's lifetime (see HttpClient). IP literals are dialled directly.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/result.h"
#include "net/http_client.h"

namespace vorel::net {

inline constexpr std::chrono::seconds kBootstrapUdpLimit{3};

// The address of a resolver entry and port: "192.0.2.53:53", "[2001:db8::53]:53".
std::string resolverAddress(const std::string& resolver, uint16_t port);

// The IPv4 address of `host` from the first resolver that answers with an A record, asked in order
// over UDP with a 3-second limit each; otherwise "could not resolve <host> via bootstrap resolvers
// [<r1> <r2>]".
asio::awaitable<Result<std::string>> lookupServerIP(std::string host, std::vector<std::string> resolvers,
                                                    uint16_t port = 53);
// The same with the record's time to live.
asio::awaitable<Result<HostAddress>> lookupServerAddress(std::string host, std::vector<std::string> resolvers,
                                                         uint16_t port = 53);

// An HTTP client whose connections are dialled through the bootstrap resolvers.
std::unique_ptr<HttpClient> bootstrapTransport(std::vector<std::string> resolvers, HttpSettings settings = {},
                                               uint16_t port = 53);
// The same on `executor`'s threads (the agent's event loop): the engine and its lookups have no
// thread of their own.
std::unique_ptr<HttpClient> bootstrapTransport(asio::any_io_executor executor, std::vector<std::string> resolvers,
                                               HttpSettings settings = {}, uint16_t port = 53);

}  // namespace vorel::net
