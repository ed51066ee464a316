// The refusals of one loopback server, written so that a flood of refused requests cannot fill the
// log: the first at once, later ones at most once per interval, each line saying how many were
// refused since the line before; and the one rule for whom a server serves at all (a socket of our
// own user). The loopback HTTP server and the page's file server keep one each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace net {

using Clock = std::chrono::steady_clock;
// A clock to measure with: steady_clock::now when empty. Tests hand in a clock of their own.
using ClockSource = std::function<Clock::time_point()>;

// The time `clock` says, steady_clock's when it is empty.
Clock::time_point now_by(const ClockSource& clock);

// The line of a refused request: "<server> refused a request (<status>): <why>", where `status` is
// the status answered, or "unanswered".
std::string refused_request(std::string_view server, std::string_view status, std::string_view why);

class RefusalLog {
 public:
  // Lines go to `write` (nothing is written when it is empty), at most one per `interval` as
  // measured by `clock`.
  RefusalLog(std::function<void(const std::string&)> write, std::chrono::milliseconds interval,
             ClockSource clock = nullptr);

  // Counts a refusal described by `line`; writes it (with the count of those only counted since the
  // last line) when no line was written within the interval. Any thread.
  void note(const std::string& line);
  // Writes the refusals counted since the last line, in one line (the newest one's, with their
  // count); nothing when there are none. Any thread.
  void flush();
  // Whether the accepted connection `fd` is served: its other end is a socket of this user, or the
  // kernel cannot tell (the first server of the process to find that writes
  // core::socket_owner::UNREADABLE_NOTE). Otherwise notes "<server> refused a connection: ...".
  // Any thread.
  bool admits(int fd, std::string_view server);

 private:
  static std::string with_count(const std::string& line, std::size_t count);

  std::function<void(const std::string&)> write_;
  std::chrono::milliseconds interval_;
  ClockSource clock_;
  std::mutex mu_;
  bool written_ = false;
  Clock::time_point last_{};
  std::size_t count_ = 0;  // refusals since the last line
  std::string latest_;     // the newest of them
};

}  // namespace net
