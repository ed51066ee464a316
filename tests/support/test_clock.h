// A clock for the loopback servers' tests: it stands still until the test moves it, and counts how
// often the server has looked at it, so a test waits for what the server did instead of for time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "net/refusal_log.h"

namespace testutil {

class TestClock {
 public:
  // What the server is handed (ServerOptions::clock, FileServerLimits::clock). Lives as long as
  // this object.
  net::ClockSource source() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++reads_;
      looked_.notify_all();
      return now_;
    };
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += by;
  }
  // Waits until the clock has been read `n` times in all; false after a minute (against hanging
  // only).
  bool wait_for_reads(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return looked_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable looked_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::size_t reads_ = 0;
};

}  // namespace testutil
