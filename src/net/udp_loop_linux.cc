#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "net/udp_loop.h"

namespace vorel::net {

namespace {
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
// An ICMP error that an earlier reply's destination sent back is reported on the socket once; it
// says nothing about the socket itself.
bool earlierReplyFailed(int error) { return error == ECONNREFUSED || error == ECONNRESET; }
// Replies held while the socket's send buffer is full; beyond them a reply is dropped as a lost
// datagram would be (the asker asks again), so a flood cannot grow the queue without bound.
constexpr size_t kMostQueued = 1024;
}  // namespace

UdpLoop::UdpLoop(int fd) : fd_(fd), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::system_category(), "eventfd");
  }
  try {
    batch_ = std::make_unique<UdpBatch>();  // here, so that a shortage shows when listening
  } catch (...) {
    ::close(fd_);
    ::close(wakeFd_);
    throw;
  }
}

UdpLoop::~UdpLoop() { stop(); }

void UdpLoop::start(Answer answer, Ended ended) {
  thread_ = std::thread([this, answer = std::move(answer), ended = std::move(ended)] { run(answer, ended); });
}

void UdpLoop::stop() {
  if (stopped_.exchange(true)) return;
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  closed_ = true;
  ::close(fd_);
  ::close(wakeFd_);
  queued_.clear();
}

void UdpLoop::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);  // a full counter wakes it as well
}

void UdpLoop::send(std::span<const uint8_t> bytes, const sockaddr* to, socklen_t toLength) {
  std::lock_guard lock(mu_);
  if (closed_ || stopped_) return;
  if (!anyQueued_) {
    if (::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, to, toLength) >= 0) return;
    if (!wouldBlock(errno)) return;  // errors writing to the asker are not ours to handle
  }
  if (queued_.size() >= kMostQueued) return;
  queued_.push_back(Queued{{bytes.begin(), bytes.end()}, {}, toLength});
  std::memcpy(&queued_.back().to, to, std::min<size_t>(toLength, sizeof(sockaddr_storage)));
  anyQueued_ = true;
  wake();
}

void UdpLoop::queue(std::span<const uint8_t> bytes, const sockaddr* to, socklen_t toLength) {
  std::lock_guard lock(mu_);
  if (queued_.size() >= kMostQueued) return;
  queued_.push_back(Queued{{bytes.begin(), bytes.end()}, {}, toLength});
  std::memcpy(&queued_.back().to, to, std::min<size_t>(toLength, sizeof(sockaddr_storage)));
  anyQueued_ = true;
}

bool UdpLoop::sendQueued() {
  std::lock_guard lock(mu_);
  while (!queued_.empty()) {
    const Queued& q = queued_.front();
    if (::sendto(fd_, q.bytes.data(), q.bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&q.to),
                 q.toLength) < 0 &&
        wouldBlock(errno)) {
      return false;
    }
    queued_.pop_front();
  }
  anyQueued_ = false;
  return true;
}

void UdpLoop::run(const Answer& answer, const Ended& ended) {
  Error failure;
  // A shortage while answering (memory for a batch's copies or queued replies) ends this listener
  // with its error, like a failed read, instead of ending the process from this thread.
  try {
    serve(answer, failure);
  } catch (const std::exception& e) {
    failure = errorf("udp: {}", e.what());
  }
  ended(stopped_ ? Error() : failure);
}

void UdpLoop::serve(const Answer& answer, Error& failure) {
  UdpBatch* batch = batch_.get();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopped_) {
    batch->clear();
    int error = 0;
    batch->receive(fd_, error);
    if (batch->count() > 0) {
      answer(*batch);
      for (size_t r = batch->send(fd_); r < batch->replyCount(); ++r) {
        queue(batch->replyBytes(r), batch->replyAddress(r), batch->replyAddressLength(r));
      }
    }
    if (error && !wouldBlock(error) && !earlierReplyFailed(error) && error != EINTR) {
      failure = errorf("read udp: {}", std::system_category().message(error));
      break;
    }
    const bool waiting = anyQueued_ && !sendQueued();
    // Under load more has arrived while this batch was answered (most polls after a batch would
    // return at once): read again, and wait only once a read finds the socket empty. A spent
    // ICMP error also leaves datagrams behind it.
    if (batch->count() > 0 || earlierReplyFailed(error)) continue;
    fds[0].events = static_cast<short>(POLLIN | (waiting ? POLLOUT : 0));
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      failure = errorf("poll udp: {}", std::system_category().message(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
  }
}

}  // namespace vorel::net
