#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "base/log.h"
#include "platform/netlink_events.h"
#include "platform/network_watch.h"
#include "platform/network_watch_internal.h"

namespace vorel {
namespace {

// Read until the socket is empty, but hand the executor back after this many datagrams so that a
// storm of changes cannot hold it.
constexpr int kReadsPerTurn = 64;
// Larger than any datagram the kernel sends (dump answers are at most 32 KiB).
constexpr size_t kDatagramSize = 65536;
// Room for a burst of changes (a link going down takes its addresses and routes with it) before
// the kernel starts dropping them.
constexpr int kReceiveBuffer = 1 << 20;

Error systemError(const char* what) { return errorf("watch network changes: {}: {}", what, std::strerror(errno)); }

// Everything lives on one strand of the caller's executor: the reads, the dump requests, and the
// close at the end.
struct Watcher {
  Watcher(asio::any_io_executor executor, int fd, uint32_t port, std::shared_ptr<ChangeDelivery> d)
      : strand(asio::make_strand(executor)), socket(strand, fd), changes(port), delivery(std::move(d)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor socket;
  NetlinkChanges changes;
  std::shared_ptr<ChangeDelivery> delivery;
  // The state is read once at the start, one dump at a time (the kernel refuses a second dump on
  // a socket while one runs): links first, so that addresses find their link's name.
  std::deque<uint16_t> dumps{RTM_GETLINK, RTM_GETADDR};
  uint32_t sequence = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kDatagramSize);
};

void requestNextDump(Watcher& w) {
  if (w.dumps.empty()) return;
  const uint16_t type = w.dumps.front();
  w.dumps.pop_front();
  struct {
    nlmsghdr header;
    ifinfomsg body;  // the larger of the two requests' bodies; only the family (unspecified) counts
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++w.sequence;
  request.body.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Without the starting state, the first renewal of each address would read as a new address:
  // a failed request costs such reports, not the watch. So on to the next one.
  if (::sendto(w.socket.native_handle(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    requestNextDump(w);
  }
}

void readChanges(std::shared_ptr<Watcher> w);

void onReadable(const std::shared_ptr<Watcher>& w) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ssize_t n = ::recv(w->socket.native_handle(), w->buffer.data(), w->buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ENOBUFS) {
        // The kernel dropped notifications: what they said is lost, but not that something changed.
        w->delivery->deliver("network changes came faster than they could be read (some were lost)");
        continue;
      }
      logf("[agent] network changes are no longer watched: {}", systemError("recv").text());
      return;
    }
    NetlinkChanges::Read read = w->changes.read({w->buffer.data(), static_cast<size_t>(n)});
    for (const std::string& change : read.changes) w->delivery->deliver(change);
    if (read.requestDone) requestNextDump(*w);
  }
  readChanges(w);
}

void readChanges(std::shared_ptr<Watcher> w) {
  if (w->delivery->stopped()) return;
  w->socket.async_wait(asio::posix::descriptor_base::wait_read, [w](boost::system::error_code ec) {
    if (ec || w->delivery->stopped()) return;  // closed by the watch's end
    onReadable(w);
  });
}

class LinuxNetworkWatch : public NetworkWatch {
 public:
  explicit LinuxNetworkWatch(std::shared_ptr<Watcher> w) : w_(std::move(w)) {}
  ~LinuxNetworkWatch() override {
    w_->delivery->stop();
    // The socket belongs to the strand: closed there, which ends the pending wait.
    asio::post(w_->strand, [w = w_] {
      boost::system::error_code ec;
      w->socket.close(ec);
    });
  }

 private:
  std::shared_ptr<Watcher> w_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> watchNetwork(asio::any_io_executor executor,
                                                   std::function<void(std::string)> onChange) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return systemError("socket");
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  socklen_t size = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) < 0) {
    Error err = systemError("bind");
    ::close(fd);
    return err;
  }
  auto delivery = std::make_shared<ChangeDelivery>(executor, std::move(onChange));
  std::shared_ptr<Watcher> w;
  try {
    w = std::make_shared<Watcher>(executor, fd, local.nl_pid, std::move(delivery));
  } catch (const boost::system::system_error& e) {
    ::close(fd);  // not yet the descriptor's: it throws before taking it
    return errorf("watch network changes: {}", e.what());
  }
  // Started on the strand, like everything else the watcher does.
  asio::post(w->strand, [w] {
    requestNextDump(*w);
    readChanges(w);
  });
  return std::unique_ptr<NetworkWatch>(std::make_unique<LinuxNetworkWatch>(std::move(w)));
}

}  // namespace vorel
