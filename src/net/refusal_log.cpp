#include "net/refusal_log.h"

#include <utility>

namespace net {

Clock::time_point now_by(const ClockSource& clock) { return clock ? clock() : Clock::now(); }

RefusalLog::RefusalLog(std::function<void(const std::string&)> write, std::chrono::milliseconds interval,
                       ClockSource clock)
    : write_(std::move(write)), interval_(interval), clock_(std::move(clock)) {}

void RefusalLog::note(const std::string& line) {
  if (!write_) return;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    const Clock::time_point now = now_by(clock_);
    if (written_ && now - last_ < interval_) {
      latest_ = line;
      return;
    }
    out = with_count(line, count_);
    written_ = true;
    last_ = now;
    count_ = 0;
    latest_.clear();
  }
  write_(out);
}

void RefusalLog::flush() {
  if (!write_) return;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == 0) return;
    out = with_count(latest_, count_);
    count_ = 0;
    latest_.clear();
  }
  write_(out);
}

std::string RefusalLog::with_count(const std::string& line, std::size_t count) {
  return count > 1 ? line + "; " + std::to_string(count) + " refused since the last such line" : line;
}

}  // namespace net
