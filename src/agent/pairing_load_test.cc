// Re-pairings while programs keep asking: the listeners stay bound across each change-over. Plain
// POSIX sockets on the client side, so this file is built on Linux only.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "agent/daemon_fixture.h"
#include "dns/build.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using RePairingLoadTest = DaemonTest;

// Asks the agent's listeners, from threads of their own, one query after another over UDP and over
// TCP (a connection each), a few hundred a second on each, until told to stop; counts the answers.
// Plain sockets with poll(): each wait is bounded (2 s), and a query not answered by then is lost.
class ListenerLoad {
 public:
  ListenerLoad(uint16_t udpPort, uint16_t tcpPort)
      : udp_([this, udpPort] { run(SOCK_DGRAM, udpPort, udpSent, udpAnswered); }),
        tcp_([this, tcpPort] { run(SOCK_STREAM, tcpPort, tcpSent, tcpAnswered); }) {}
  ~ListenerLoad() {
    stop_ = true;
    udp_.join();
    tcp_.join();
  }
  void stop() { stop_ = true; }
  bool finished() const { return ended_ == 2; }
  std::atomic<int> udpSent{0}, udpAnswered{0}, tcpSent{0}, tcpAnswered{0};

 private:
  static bool readable(int fd) {
    ::pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 2000) == 1;
  }
  // One exchange on a socket of its own; true when the answer with the query's ID came back.
  static bool ask(int type, uint16_t port, uint16_t id) {
    // Firefox's canary, which the agent answers itself: at once, whatever the state.
    std::vector<uint8_t> q = dns::buildQuery("use-application-dns.net.", 1, id).value();
    if (type == SOCK_STREAM) q.insert(q.begin(), {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())});
    const int fd = ::socket(AF_INET, type, 0);
    ::sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const ::sockaddr*>(&to), sizeof to) == 0 &&
              ::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size());
    std::array<uint8_t, 512> answer{};
    ssize_t n = 0;
    if (ok && readable(fd)) n = ::recv(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    const size_t at = type == SOCK_STREAM ? 2 : 0;
    return n >= static_cast<ssize_t>(at + 2) && (answer[at] << 8 | answer[at + 1]) == id;
  }
  void run(int type, uint16_t port, std::atomic<int>& sent, std::atomic<int>& answered) {
    for (uint16_t id = 1; !stop_; ++id) {
      ++sent;
      if (ask(type, port, id)) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ++ended_;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread udp_, tcp_;
};

TEST_F(RePairingLoadTest, TenRePairingsUnderLoadLoseNoQuery) {
  FakeService& svc = withService();
  svc.set([](auto& s) { s.blockedStatus = 404; });  // each identity is gone as soon as it is paired
  auto d = makeDaemon();
  d->swapLimit = 0ms;  // a replaced proxy never stops "in time": the new one must answer regardless
  startPaired(*d);
  const std::vector<uint16_t> ports = d->currentProxy()->listeners->ports();
  ASSERT_EQ(ports.size(), 2u);
  {
    ListenerLoad load(ports[0], ports[1]);
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      Result<PairResult> r = await<Result<PairResult>>([&] { return d->Pair("ABCD-1234", "", ""); });
      ASSERT_TRUE(r) << r.error().text();
      turnFor(50ms);  // queries between the re-pairings as well
    }
    load.stop();
    turnUntil([&] { return load.finished(); });  // the last queries are answered on this loop
    EXPECT_GT(load.udpSent.load(), 20);
    EXPECT_GT(load.tcpSent.load(), 20);
    EXPECT_EQ(load.udpAnswered.load(), load.udpSent.load());
    EXPECT_EQ(load.tcpAnswered.load(), load.tcpSent.load());
  }
  EXPECT_EQ(d->currentProxy()->listeners->ports(), ports) << "the same sockets throughout";
  EXPECT_EQ(svc.requests("/devices/redeem").size(), 10u);
  stopAndWait();
}

}  // namespace
}  // namespace vorel
