#include "base/oneshot.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOREL_ONESHOT_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOREL_ONESHOT_LSAN 1
#endif
#endif
#ifdef VOREL_ONESHOT_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace vorel {
namespace {

// A context's gate. Closed in the destructor, not in shutdown(): the scheduler's shutdown, which
// comes between the two, destroys queued handlers, and what they post as they go is still taken
// (and destroyed with the scheduler's queue). Services are destroyed newest first, and the
// scheduler is a context's first, so the gate closes before the scheduler goes.
class PostGateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PostGateService(asio::execution_context& context) : service(context) {}
  ~PostGateService() override { gate_->close(); }
  std::shared_ptr<PostGate> gate() const { return gate_; }

 private:
  // Newest services shut down first, so this comes before the scheduler's shutdown.
  void shutdown() override { gate_->stopCounting(); }
  const std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
};

}  // namespace

std::shared_ptr<PostGate> PostGate::of(asio::execution_context& context) {
  return asio::use_service<PostGateService>(context).gate();
}

void PostGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void PostGate::stopCounting() {
  asio::any_io_executor ended;
  {
    std::lock_guard lock(mu_);
    counting_ = false;
    ended = std::exchange(tracked_, {});
  }
}  // the work ends here, outside the lock: ending it may stop the context

PostGate::Work::Work(std::shared_ptr<PostGate> gate, const asio::any_io_executor& ex) : gate_(std::move(gate)) {
  std::lock_guard lock(gate_->mu_);
  if (gate_->counting_ && gate_->waiting_++ == 0) {
    gate_->tracked_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  }
}

PostGate::Work::~Work() {
  asio::any_io_executor ended;
  {
    std::lock_guard lock(gate_->mu_);
    if (gate_->counting_ && --gate_->waiting_ == 0) ended = std::exchange(gate_->tracked_, {});
  }
}

void PostGate::abandon([[maybe_unused]] const void* completion) {
#ifdef VOREL_ONESHOT_LSAN
  __lsan_ignore_object(completion);
#endif
}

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
  return state_->cv.wait_for(lock, limit, [this] { return state_->released.load(std::memory_order_acquire); });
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
