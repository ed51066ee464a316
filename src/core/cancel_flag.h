// A cancel flag. The upload batch's: the bridge clears it when a batch starts and sets it to
// cancel, and every upload of the batch tests it at its check points. An update's: the end of the
// update flow's event loop sets it, and the apply under way tests it at every block it reads. Any
// thread may set, clear and test it; an upload waiting for the machine's load to fall waits on
// it, so a cancel ends that wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

class CancelFlag {
 public:
  void set() noexcept {
    {
      std::lock_guard<std::mutex> lock(mu_);
      flag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  void clear() noexcept { flag_.store(false, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

  // Waits until the flag is set or `timeout` has passed; true when it is set.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return is_set(); });
  }

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace core
