#include "net/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorel::net {
namespace {

// sendmmsg as a script: each call takes the next step, which either sends that many of the messages
// it is given or fails with that errno.
struct Step {
  int sent;
  int error = 0;
};

TEST(UdpBatch, SendAllGoesOnAfterPartialSendsAndStopsWhenTheSocketIsFull) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    size_t want;                     // messages dealt with
    std::vector<size_t> callsStart;  // the first message of each call
  } cases[] = {
      {"all at once", {{8}}, 8, {0}},
      {"partial sends go on from the first not sent", {{3}, {4}, {1}}, 8, {0, 3, 7}},
      {"a full buffer mid-batch leaves the rest", {{3}, {-1, EAGAIN}}, 3, {0, 3}},
      {"a full buffer at once leaves them all", {{-1, EWOULDBLOCK}}, 0, {0}},
      {"an interrupted call is made again", {{-1, EINTR}, {8}}, 8, {0, 0}},
      {"a refused reply is skipped, the others go", {{2}, {-1, ECONNREFUSED}, {5}}, 8, {0, 2, 3}},
      {"a refused last reply ends it", {{7}, {-1, EHOSTUNREACH}}, 8, {0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mmsghdr> messages(8);
    std::vector<size_t> starts;
    size_t step = 0;
    const size_t done = sendAll(std::span<mmsghdr>(messages), [&](mmsghdr* m, unsigned count) {
      starts.push_back(static_cast<size_t>(m - messages.data()));
      EXPECT_EQ(starts.back() + count, messages.size()) << "each call is given every message left";
      if (step >= c.script.size()) {
        ADD_FAILURE() << "called more often than scripted";
        errno = EAGAIN;
        return -1;
      }
      const Step s = c.script[step++];
      if (s.sent < 0) errno = s.error;
      return std::min(s.sent, static_cast<int>(count));
    });
    EXPECT_EQ(done, c.want);
    EXPECT_EQ(starts, c.callsStart);
  }
}

struct Socket {
  int fd;
  sockaddr_in address{};
  Socket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Socket() { ::close(fd); }
  void sendTo(const Socket& to, const std::string& text) const {
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.address),
                       sizeof to.address),
              static_cast<ssize_t>(text.size()));
  }
  std::string receive() const {
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n < 0 ? "" : buf.substr(0, static_cast<size_t>(n));
  }
};

// More datagrams than one batch holds, of every size a slot's two buffers can meet: each comes
// whole with its sender's address, and the replies go back to each sender in the order given.
TEST(UdpBatch, DatagramsComeWholeAndRepliesGoToTheirSenders) {
  Socket server, a, b;
  const int room = 1024 * 1024;
  ::setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::vector<std::string> sent;
  for (size_t i = 0; i < UdpBatch::kSlots + 3; ++i) {
    // One of the largest an IPv4 datagram can be; more would overflow a small receive buffer.
    const size_t sizes[] = {1, UdpBatch::kSmallBytes, UdpBatch::kSmallBytes + 1, 3000};
    std::string text(i == 5 ? 65507 : sizes[i % 4], static_cast<char>('a' + i % 26));
    text[0] = static_cast<char>(i);
    (i % 2 ? b : a).sendTo(server, text);
    if (::testing::Test::HasFatalFailure()) return;
    sent.push_back(text);
  }
  UdpBatch batch;
  int error = 0;
  EXPECT_EQ(batch.receive(server.fd, error), UdpBatch::kSlots);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(batch.receive(server.fd, error), 0u) << "a full batch takes no more";
  for (size_t i = 0; i < batch.count(); ++i) {
    SCOPED_TRACE(i);
    const std::span<const uint8_t> d = batch.datagram(i);
    EXPECT_EQ(std::string(d.begin(), d.end()), sent[i]);
    const auto* from = reinterpret_cast<const sockaddr_in*>(batch.address(i));
    EXPECT_EQ(batch.addressLength(i), sizeof(sockaddr_in));
    EXPECT_EQ(from->sin_port, (i % 2 ? b : a).address.sin_port);
    const size_t at = batch.out().size();
    const std::string answer = "re " + std::to_string(i);
    batch.out().insert(batch.out().end(), answer.begin(), answer.end());
    batch.reply(i, at);
  }
  EXPECT_EQ(batch.send(server.fd), UdpBatch::kSlots);
  for (size_t i = 0; i < UdpBatch::kSlots; ++i) {
    EXPECT_EQ((i % 2 ? b : a).receive(), "re " + std::to_string(i));
  }

  // The next batch starts afresh and takes what is left; then the socket is empty.
  batch.clear();
  EXPECT_EQ(batch.receive(server.fd, error), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::span<const uint8_t> d = batch.datagram(i);
    EXPECT_EQ(std::string(d.begin(), d.end()), sent[UdpBatch::kSlots + i]);
  }
  EXPECT_EQ(batch.receive(server.fd, error), 0u);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_EQ(batch.count(), 3u);
}

}  // namespace
}  // namespace vorel::net
