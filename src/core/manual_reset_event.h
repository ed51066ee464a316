// A signal that stays set until cleared, and that threads can wait on with a time-out: the callback
// slots and each sign-in attempt wake their waiting bridge thread with one.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace core {

class ManualResetEvent {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

  // Waits until the event is set or `seconds` (fractions allowed) have passed; returns whether it is
  // set. Zero, a negative number or NaN looks once without waiting. Never throws.
  bool wait(double seconds) { return wait(seconds, nullptr); }

  // As wait(seconds), and returns early once `*ended` holds (null: never). Whoever makes it true
  // calls wake() afterwards, so a waiter already asleep looks again.
  bool wait(double seconds, const std::atomic<bool>* ended) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!(seconds > 0)) return set_;
    // Past about thirty years a wait is as good as endless, and the clock arithmetic stays in range.
    seconds = std::fmin(seconds, 1e9);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    cv_.wait_until(lock, until, [this, ended] { return set_ || (ended && ended->load()); });
    return set_;
  }

  // Has every waiter look again at its own `ended`; the event stays as it is.
  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace core
