#include "net/refusal_log.h"

#include <utility>

#include "core/socket_owner.h"

namespace net {

Clock::time_point now_by(const ClockSource& clock) { return clock ? clock() : Clock::now(); }

std::string refused_request(std::string_view server, std::string_view status, std::string_view why) {
  return std::string(server) + " refused a request (" + std::string(status) + "): " + std::string(why);
}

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

bool RefusalLog::admits(int fd, std::string_view server) {
  switch (core::socket_owner::peer_user(fd)) {
    case core::socket_owner::PeerUser::ours:
      return true;
    case core::socket_owner::PeerUser::others:
      note(std::string(server) + " refused a connection: its other end is not a socket of this user");
      return false;
    case core::socket_owner::PeerUser::unknown:
      if (write_ && core::socket_owner::first_unreadable_note()) write_(core::socket_owner::UNREADABLE_NOTE);
      return true;
  }
  return true;
}

std::string RefusalLog::with_count(const std::string& line, std::size_t count) {
  return count > 1 ? line + "; " + std::to_string(count) + " refused since the last such line" : line;
}

}  // namespace net
