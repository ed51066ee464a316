/*
 * Filters log records by level and passes those that qualify to the attached handlers, then to
 * standard error if echo is on; one mutex guards level, echo flag and handler list.
 */
#include "platform/toolkit/toolkit.h"

#include <cstdio>

namespace platform::toolkit {

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  // Reached only by a value that matches no enumerator, such as a cast 15.
  return "NOTSET";
}

Logger::Logger(std::string name, Level level) : name_(std::move(name)), level_(level) {}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(handler));
}

void Logger::set_level(Level level) {
  std::lock_guard<std::mutex> lock(mu_);
  level_ = level;
}

void Logger::set_echo_to_stderr(bool echo) {
  std::lock_guard<std::mutex> lock(mu_);
  echo_ = echo;
}

void Logger::log(Level level, const std::string& message, const std::string& trace) {
  std::vector<std::shared_ptr<LogHandler>> handlers;
  bool echo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threshold is inclusive: at info (20), debug (10) stops here and info passes.
    if (static_cast<int>(level) < static_cast<int>(level_)) return;
    // The copy stays valid if add_handler grows the list during the loop.
    handlers = handlers_;
    echo = echo_;
  }
  LogRecord record{name_, level, message, trace};
  // Handlers run outside the lock so one that logs again cannot deadlock.
  for (const auto& h : handlers) {
    // A handler that throws doesn't keep later handlers or the echo from running.
    try {
      h->emit(record);
    } catch (...) {
    }
  }
  if (echo) {
    std::fprintf(stderr, "[%s] %s %s\n", name_.c_str(), level_name(level), message.c_str());
    if (!trace.empty()) std::fprintf(stderr, "%s\n", trace.c_str());
  }
}

}  // namespace platform::toolkit
