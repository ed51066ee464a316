#include "platform/toolkit/quit_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "core/errors.h"

namespace platform::toolkit {
namespace {

// Read by the handler: lock-free atomics are safe there.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Only what a signal handler may do: a lock-free compare-and-set and a write(2) that never blocks.
extern "C" void on_quit_signal(int signal) {
  const int saved = errno;
  int none = 0;
  g_received.compare_exchange_strong(none, signal);
  const char byte = 1;
  (void)!::write(g_write_fd.load(), &byte, 1);  // a full pipe already says enough
  errno = saved;
}

void make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    throw core::OSError::from_errno(errno, "cannot make the quit signals' pipe");
  g_read_fd = ends[0];
  g_write_fd = ends[1];
}

}  // namespace

void catch_quit_signals() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (g_write_fd.load() >= 0) return;
  make_pipe();
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' calls go on where they were
  for (int signal : QUIT_SIGNALS) {
    struct sigaction old {};
    ::sigaction(signal, nullptr, &old);
    if (old.sa_handler != SIG_IGN) ::sigaction(signal, &action, nullptr);
  }
}

int quit_signal_fd() { return g_read_fd.load(); }

void drain_quit_signals() {
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

int quit_signal_received() { return g_received.load(); }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signal);
}

}  // namespace platform::toolkit
