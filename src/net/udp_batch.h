// Datagrams taken from a UDP socket, and the replies to them sent, many per system call (Linux's
// recvmmsg and sendmmsg). Under load a UDP listener's cost per query is mostly the system calls and
// the wake-ups between them, not its own work; a batch pays them once for up to `kSlots` queries,
// and its replies leave back to back, so an asker that is asleep is woken once for them all.
//
// Each slot receives into a small buffer of its own (all of them side by side, so a batch of
// ordinary queries touches a few pages) followed by a large one, reserved but untouched until a
// datagram longer than the small one arrives: no datagram is ever cut.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::net {

// Sends `messages` with `send` (sendmmsg's form: how many of those given it went, or -1 with errno)
// until every one is out or the socket's buffer is full. Returns how many were dealt with: all of
// them, or the index of the first that would have blocked. A message the system refuses for a
// reason of its own (an ICMP error that an earlier datagram to that asker earned, a destination it
// cannot reach) is skipped: a failed reply concerns its asker alone, and the others still go.
template <class Send>
size_t sendAll(std::span<mmsghdr> messages, Send&& send) {
  size_t done = 0;
  while (done < messages.size()) {
    const int sent = send(messages.data() + done, static_cast<unsigned>(messages.size() - done));
    if (sent > 0) {
      done += static_cast<size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      ++done;  // sendmmsg fails on the first message only when that one cannot go
    }
  }
  return done;
}

class UdpBatch {
 public:
  static constexpr size_t kSlots = 32;
  // A query of ordinary size fits here; longer ones go on into the slot's large buffer.
  static constexpr size_t kSmallBytes = 512;
  static constexpr size_t kLargeBytes = 65536 - kSmallBytes;

  UdpBatch();
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Forgets the datagrams and replies of the last batch.
  void clear();
  // The buffers of slot `i` for a receive made elsewhere (the event loop's own, which can wait),
  // and the record of what it received.
  std::array<iovec, 2> buffers(size_t i) const;
  void received(size_t i, size_t length, const sockaddr* from, socklen_t fromLength);
  // Receives into the free slots, from `count()` on, what has arrived at the non-blocking socket
  // `fd`, in one recvmmsg. Returns the number received; 0 with `error` set to errno when nothing
  // came (EAGAIN when nothing was waiting).
  size_t receive(int fd, int& error);

  size_t count() const { return count_; }
  // Datagram `i`, whole: a long one is copied together from its two buffers first.
  std::span<const uint8_t> datagram(size_t i);
  const sockaddr* address(size_t i) const { return reinterpret_cast<const sockaddr*>(&from_[i]); }
  socklen_t addressLength(size_t i) const { return fromLength_[i]; }

  // Replies are appended to `out()`; reply(i, at) says that the bytes from `at` to its end answer
  // datagram `i`.
  std::vector<uint8_t>& out() { return out_; }
  void reply(size_t i, size_t at);
  size_t replyCount() const { return replies_.size(); }
  // Sends the replies in order, from the first not yet sent, with sendmmsg on `fd`; returns how
  // many are dealt with (all, unless the socket's buffer filled up: see sendAll).
  size_t send(int fd);
  // Reply `r` (in the order they were given), for one that must wait for the socket.
  std::span<const uint8_t> replyBytes(size_t r) const;
  const sockaddr* replyAddress(size_t r) const { return address(replies_[r].slot); }
  socklen_t replyAddressLength(size_t r) const { return addressLength(replies_[r].slot); }

 private:
  struct Reply {
    size_t slot;
    size_t at;
    size_t size;
  };
  uint8_t* small(size_t i) const { return small_ + i * kSmallBytes; }
  uint8_t* large(size_t i) const { return large_ + i * kLargeBytes; }

  uint8_t* small_;  // kSlots × kSmallBytes
  uint8_t* large_;  // kSlots × kLargeBytes, mapped without being touched
  std::array<sockaddr_storage, kSlots> from_{};
  std::array<socklen_t, kSlots> fromLength_{};
  std::array<size_t, kSlots> length_{};
  size_t count_ = 0;
  std::vector<uint8_t> joined_;  // a long datagram, whole
  std::vector<uint8_t> out_;
  std::vector<Reply> replies_;
  size_t sent_ = 0;
  std::array<mmsghdr, kSlots> headers_{};
  std::array<std::array<iovec, 2>, kSlots> iov_{};
};

}  // namespace vorel::net
