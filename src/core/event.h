// A flag any thread may set, clear and test: the upload batch's cancel flag is one. Waiting is
// not offered because its users only poll it at their own check points.
#pragma once

#include <atomic>

namespace core {

class Event {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  void clear() noexcept { flag_.store(false, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace core
