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
    return wait(seconds, ended, [](bool set) { return set; });
  }

  // As wait(seconds, ended), but waits for `ready(set)`, `set` being the event's state, and returns
  // its last answer. `ready` runs under the event's own lock, so it reads only what needs no lock
  // (atomics), and whoever changes that calls set() or wake() afterwards.
  template <class Ready>
  bool wait(double seconds, const std::atomic<bool>* ended, Ready ready) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!(seconds > 0)) return ready(set_);
    // Past about thirty years a wait is as good as endless, and the clock arithmetic stays in range.
    seconds = std::fmin(seconds, 1e9);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    cv_.wait_until(lock, until, [&] { return ready(set_) || (ended && ended->load()); });
    return ready(set_);
  }

  // Has every waiter look again (at its own `ended` and `ready`); the event stays as it is.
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
