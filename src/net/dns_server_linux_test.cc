// The DNS server's TCP listener when the process runs out of descriptors: Linux's own limit on
// them (RLIMIT_NOFILE) is what this test lowers and fills.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing.h"
#include "dns/build.h"
#include "net/dns_server.h"

namespace vorel::net {
namespace {

using namespace std::chrono_literals;

std::chrono::microseconds processCpu() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(use.ru_utime) + us(use.ru_stime);
}

// Takes every descriptor the process has left: the limit is lowered to a little above what is open,
// and the rest is filled with copies of one descriptor. Gives everything back when it ends.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highestOpen() + 32));
    setrlimit(RLIMIT_NOFILE, &lowered);
    const int first = open("/dev/null", O_RDONLY);
    if (first >= 0) taken_.push_back(first);
    for (int fd; first >= 0 && (fd = dup(first)) >= 0;) taken_.push_back(fd);
    lastError_ = errno;
  }
  ~FullDescriptorTable() { release(); }
  void release() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  int lastError() const { return lastError_; }

 private:
  static int highestOpen() {
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    return highest;
  }
  rlimit saved_{};
  std::vector<int> taken_;
  int lastError_ = 0;
};

// A TCP server on a loopback port, its loop turned by a thread of its own.
struct RunningServer {
  asio::io_context io;
  DnsServer server{io.get_executor(), "127.0.0.1:0", DnsServer::Transport::kTcp,
                   [](const dns::Message& q) -> asio::awaitable<std::vector<uint8_t>> {
                     dns::ReplyBuilder b(q);
                     b.addA(60, {192, 0, 2, 42});
                     co_return std::move(b).finish();
                   }};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread loop;

  RunningServer() {
    EXPECT_FALSE(server.listen());
    asio::co_spawn(io, server.serve(), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~RunningServer() {
    server.shutdown();
    work.reset();
    loop.join();
  }
  asio::ip::tcp::endpoint endpoint() const {
    return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port());
  }
};

// The ID of the answer to one query over `client`, or nothing when none comes within 3 s.
std::optional<uint16_t> ask(asio::ip::tcp::socket& client, uint16_t id) {
  std::vector<uint8_t> query = dns::buildQuery("shortage.test.", dns::type::kA, id).value();
  const std::array<uint8_t, 2> prefix{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  asio::write(client, std::array<asio::const_buffer, 2>{asio::buffer(prefix), asio::buffer(query)});
  pollfd ready{.fd = client.native_handle(), .events = POLLIN, .revents = 0};
  if (poll(&ready, 1, 3000) != 1) return std::nullopt;
  std::array<uint8_t, 4> head{};  // the length, then the answer's ID
  boost::system::error_code ec;
  asio::read(client, asio::buffer(head), ec);
  if (ec) return std::nullopt;
  return static_cast<uint16_t>((head[2] << 8) | head[3]);
}

TEST(DnsServerLinux, OutOfDescriptorsTheTcpListenerWaitsInsteadOfSpinningAndTakesTheClientAfter) {
  LogCapture log;
  RunningServer s;
  // What the shortage runs through is run once before the table fills: UBSan's first check of an
  // object of a new type opens descriptors of its own, and reports the object as bad when it
  // cannot. An exchange (accept, timers, the handler) and a log line.
  {
    asio::ip::tcp::socket before(s.io);
    before.connect(s.endpoint());
    EXPECT_EQ(ask(before, 0x4141), 0x4141);
    logf("[test] {}: {}", "before the shortage", boost::system::error_code(asio::error::no_descriptors).message());
    log.clear();
  }

  // The client's socket is made before the table fills, and connects after: the kernel completes
  // the connection, which then waits in the listener's queue while every accept of it fails for
  // want of a descriptor.
  asio::ip::tcp::socket client(s.io, asio::ip::tcp::v4());
  std::optional<FullDescriptorTable> full;
  full.emplace();
  ASSERT_EQ(full->lastError(), EMFILE);
  client.connect(s.endpoint());
  const auto cpuBefore = processCpu();
  std::this_thread::sleep_for(600ms);
  const auto cpuUsed = processCpu() - cpuBefore;
  full.reset();

  // Spinning takes the loop's thread whole (600 ms); waiting takes a few wake-ups.
  EXPECT_LT(cpuUsed, 150ms) << "CPU used in 600 ms while out of descriptors: " << cpuUsed.count() << " µs";
  const std::string why = boost::system::error_code(asio::error::no_descriptors).message();
  EXPECT_EQ(log.text(), "2023/11/14 22:13:20 [dns] accept tcp 127.0.0.1:" + std::to_string(s.server.port()) + ": " +
                            why + " — waiting before the next accept\n");
  // With descriptors back, the waiting client is taken and answered.
  EXPECT_EQ(ask(client, 0x4242), 0x4242);
}

}  // namespace
}  // namespace vorel::net
