// A UDP listener's socket served by a thread of its own (Linux), the way a busy DNS server serves
// it: wait with poll(), take what has arrived a batch at a time (recvmmsg), answer, send the
// answers together (sendmmsg), and go back to waiting only once the socket is empty.
//
// Why not the event loop: a socket registered with epoll keeps an entry in its wait queue for
// good, so every datagram sent from it walks that queue (sock_wfree's wake-up of writers), and
// every wake of the loop passes through the reactor and its threads, which woke one another for
// each batch. This thread sleeps only in poll(), whose entry leaves the queue when it returns, and
// nothing else runs on it: under a stream of cache hits the event loop's threads stay asleep.
//
// Replies that cannot wait for the thread (a handler's answer, finished on the event loop) are
// sent from the caller's thread; what the socket's buffer cannot take then is queued, and the
// thread sends it once the socket has room.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/result.h"
#include "net/udp_batch.h"

namespace vorel::net {

class UdpLoop {
 public:
  // Answers a batch: fills its replies (the loop sends them) and takes whatever else it needs.
  using Answer = std::function<void(UdpBatch& batch)>;
  // Called on the loop's thread once, when it ends: no error when stopped, else the socket's.
  using Ended = std::function<void(Error)>;

  // Takes the socket (bound, with its options set) over; throws std::system_error or
  // std::bad_alloc (the socket closed) when the system is short of descriptors or memory.
  explicit UdpLoop(int fd);
  ~UdpLoop();
  UdpLoop(const UdpLoop&) = delete;
  UdpLoop& operator=(const UdpLoop&) = delete;

  // Starts the thread; once only.
  void start(Answer answer, Ended ended);
  // Wakes the thread, waits for it to end and closes the socket: the address is free when it
  // returns. Not from the loop's own thread (the answer callback); later calls do nothing.
  void stop();
  // Sends a reply from any thread, without waiting: queued for the loop's thread when the socket's
  // buffer is full; dropped once stopped, or when the system refuses it.
  void send(std::span<const uint8_t> bytes, const sockaddr* to, socklen_t toLength);

  int fd() const { return fd_; }

 private:
  struct Queued {
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t toLength;
  };
  void run(const Answer& answer, const Ended& ended);
  // The read-answer-send loop itself; returns at a stop, or with `failure` set.
  void serve(const Answer& answer, Error& failure);
  void queue(std::span<const uint8_t> bytes, const sockaddr* to, socklen_t toLength);
  // Sends what is queued until the socket's buffer is full; true when nothing is left.
  bool sendQueued();
  void wake();

  int fd_;
  int wakeFd_;
  std::unique_ptr<UdpBatch> batch_;  // the thread's  // an eventfd: stop() and queued replies wake the thread through it
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  std::mutex mu_;  // guards the socket's closing against send() on other threads, and `queued_`
  bool closed_ = false;
  std::deque<Queued> queued_;
  std::atomic<bool> anyQueued_{false};
};

}  // namespace vorel::net
