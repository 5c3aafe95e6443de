#include "base/oneshot.h"

namespace vorel {

OneShot::~OneShot() {
  // Outstanding waits are ended rather than left without a completion.
  std::list<Waiter> left;
  {
    std::lock_guard lock(state_->mu);
    left.swap(state_->waiters);
  }
  for (Waiter& w : left) std::move(w.handler)(asio::error::operation_aborted);
}

bool OneShot::release() {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(state_->mu);
    if (state_->released.load(std::memory_order_relaxed)) return false;
    state_->released.store(true, std::memory_order_release);
    ready.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (Waiter& w : ready) std::move(w.handler)(boost::system::error_code());
  return true;
}

bool OneShot::waitFor(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit,
                             [this] { return state_->released.load(std::memory_order_acquire); });
}

void OneShot::addWaiter(Handler handler, asio::cancellation_slot slot) {
  std::unique_lock lock(state_->mu);
  if (state_->released.load(std::memory_order_relaxed)) {
    lock.unlock();
    std::move(handler)(boost::system::error_code());
    return;
  }
  uint64_t id = state_->nextId++;
  state_->waiters.push_back(Waiter{id, std::move(handler)});
  if (slot.is_connected()) {
    // The handler stays installed until the slot's owner replaces it; it finds nothing to do once
    // the wait has completed, and nothing at all once this OneShot is gone.
    slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) cancelWaiter(weak, id);
    });
  }
}

void OneShot::cancelWaiter(const std::weak_ptr<State>& weak, uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  // Taken out of the list by splicing: any_completion_handler's move assignment recurses without
  // end in Boost 1.81, so handlers are only ever move-constructed.
  std::list<Waiter> taken;
  {
    std::lock_guard lock(state->mu);
    for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
      if (it->id == id) {
        taken.splice(taken.begin(), state->waiters, it);
        break;
      }
    }
  }
  for (Waiter& w : taken) std::move(w.handler)(asio::error::operation_aborted);
}

}  // namespace vorel
