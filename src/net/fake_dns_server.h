// A DNS server for tests, on 127.0.0.1 with UDP and TCP on one port. It answers by rules — name,
// type, outcome — and records every question it saw. Runs on the io_context it is given; the test
// drives that context.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"

namespace vorel::net {

class FakeDnsServer {
 public:
  enum class Outcome {
    kAnswer,     // NOERROR with one A record (address below) for A questions, empty otherwise
    kNxDomain,
    kServFail,
    kDrop,       // no answer at all
    kWrongId,    // an answer whose ID is off by one, then (UDP) the right one
    kGarbage,    // bytes that are not a DNS message
    kTruncated,  // over UDP an empty answer with TC set; over TCP the full answer
  };
  struct Rule {
    std::string name;  // lower case with the trailing dot; empty matches every name
    Outcome outcome = Outcome::kAnswer;
    std::array<uint8_t, 4> address{192, 0, 2, 1};
    uint32_t ttl = 300;
  };

  // Port 0 picks a port free for both UDP and TCP.
  explicit FakeDnsServer(asio::io_context& io, const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~FakeDnsServer();

  void addRule(Rule rule);
  uint16_t port() const { return port_; }
  asio::ip::udp::endpoint udpEndpoint() const;
  asio::ip::tcp::endpoint tcpEndpoint() const;

  struct Seen {
    std::string name;
    uint16_t type;
    bool tcp;
  };
  std::vector<Seen> seen() const;

 private:
  // Shared with the serving coroutines, which may start or finish after this object is gone.
  struct State {
    explicit State(asio::io_context& io) : udp(io), tcp(io) {}
    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor tcp;
    std::mutex mu;
    std::vector<Rule> rules;
    std::vector<Seen> seen;
  };
  static asio::awaitable<void> serveUdp(std::shared_ptr<State> s);
  static asio::awaitable<void> acceptTcp(std::shared_ptr<State> s);
  static asio::awaitable<void> serveTcp(std::shared_ptr<State> s, asio::ip::tcp::socket socket);
  // The datagrams or TCP messages to send for a query, in order.
  static std::vector<std::vector<uint8_t>> answersFor(State& s, const std::vector<uint8_t>& query, bool tcp);

  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

}  // namespace vorel::net
