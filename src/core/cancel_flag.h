// The upload batch's cancel flag: the bridge clears it when a batch starts and sets it to cancel,
// and every upload of the batch tests it at its check points. Any thread may set, clear and test
// it; waiting is not offered because its users only poll it.
#pragma once

#include <atomic>

namespace core {

class CancelFlag {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  void clear() noexcept { flag_.store(false, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace core
