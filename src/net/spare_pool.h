// Objects kept for reuse, the most recently given back taken first, and trimmed to what recent use
// needed. Each trim period, the spares that no take reached through all of it (the bottom of the
// stack, below its lowest point in the period) are freed, down to `keep`. A burst leaves a spare for
// every object it had in use at once; a steady load keeps what it cycles through.
//
// Single-threaded; trimming runs when its owner calls trim(), so it costs no timer of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace vorel::net {

template <typename T>
class SparePool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t most;                     // spares kept at most; further ones given back are freed
    size_t keep;                     // spares a trim leaves however little they were used
    std::chrono::milliseconds every;  // the trim period
  };

  SparePool(Limits limits, std::function<void(T*)> free) : limits_(limits), free_(std::move(free)) {}
  ~SparePool() { clear(); }
  SparePool(const SparePool&) = delete;
  SparePool& operator=(const SparePool&) = delete;

  // A spare, or nullptr when there is none.
  T* take() {
    if (spare_.empty()) return nullptr;
    T* t = spare_.back();
    spare_.pop_back();
    low_ = std::min(low_, spare_.size());
    return t;
  }

  void give(T* t) {
    if (spare_.size() < limits_.most) {
      spare_.push_back(t);
    } else {
      free_(t);
    }
  }

  // Frees the spares that sat unused through the whole period that ended, if one has ended.
  void trim(Clock::time_point now) {
    if (now < periodEnd_) return;
    const size_t unused = std::min(low_, spare_.size());
    const size_t drop = unused > limits_.keep ? unused - limits_.keep : 0;
    for (size_t i = 0; i < drop; ++i) free_(spare_[i]);
    spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(drop));
    low_ = spare_.size();
    periodEnd_ = now + limits_.every;
  }

  // Frees every spare.
  void clear() {
    for (T* t : spare_) free_(t);
    spare_.clear();
    low_ = 0;
  }

  size_t size() const { return spare_.size(); }

 private:
  Limits limits_;
  std::function<void(T*)> free_;
  std::vector<T*> spare_;
  size_t low_ = 0;  // the fewest spares since the last trim
  Clock::time_point periodEnd_{};
};

}  // namespace vorel::net
