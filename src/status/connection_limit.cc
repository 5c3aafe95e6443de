#include "status/connection_limit.h"

#include <utility>

namespace vorel {

ConnectionLimit::ConnectionLimit(size_t most, std::function<void()> wake) : most_(most), wake_(std::move(wake)) {}

bool ConnectionLimit::makeRoom() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    if (open_.size() < most_) return true;
    waiting_ = true;
    // One close at a time: the room it makes is counted only once the connection has ended, so
    // asking another to close meanwhile would cut two connections for one.
    if (!closing_) {
      auto oldest = open_.end();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second.idle && (oldest == open_.end() || it->second.idleSince < oldest->second.idleSince)) oldest = it;
      }
      if (oldest != open_.end()) {
        oldest->second.closing = true;
        closing_ = true;
        close = oldest->second.close;
      }
    }
  }
  if (close) close();
  return false;
}

ConnectionLimit::Id ConnectionLimit::opened(std::function<void()> close) {
  std::lock_guard lock(mu_);
  const Id id = next_++;
  open_.emplace(id, Connection{.close = std::move(close), .idleSince = ++tick_});
  return id;
}

bool ConnectionLimit::busy(Id id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.closing) return false;
  it->second.idle = false;
  return true;
}

void ConnectionLimit::idle(Id id) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    it->second.idle = true;
    it->second.idleSince = ++tick_;
    wake = takeWake();
  }
  if (wake) wake();
}

void ConnectionLimit::ended(Id id) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    if (it->second.closing) closing_ = false;
    open_.erase(it);
    wake = takeWake();
  }
  if (wake) wake();
}

std::function<void()> ConnectionLimit::takeWake() {
  if (!waiting_) return nullptr;
  waiting_ = false;
  return wake_;
}

}  // namespace vorel
