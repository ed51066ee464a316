#include "platform/browser/xdg_open_browser.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/text.h"

extern char** environ;

namespace platform::browser {
namespace {

// A provider's page, or the page the program itself serves on the loopback (the wallet's): there
// the port must end the authority, or "http://127.0.0.1:x@host/" would name another host.
bool may_open(std::string_view url) {
  if (core::text::iequals_ascii(url.substr(0, 8), "https://")) return true;
  constexpr std::string_view loopback = "http://127.0.0.1:";
  if (!url.starts_with(loopback)) return false;
  const std::string_view rest = url.substr(loopback.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  return digits != 0 && (digits == std::string_view::npos || rest[digits] == '/');
}

// Starts xdg-open with `url` as its only argument: standard input from /dev/null, a session of its
// own, and SIGPIPE back at its default (this process ignores it, and exec would pass that on).
pid_t spawn_xdg_open(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) return -1;
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start xdg-open");
  return pid;
}

// Waits up to `grace` for `pid` to end. Its exit status, or nullopt when it still runs.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  const core::fsutil::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(grace.count()))) < 0 && errno == EINTR) {
    }
    if (n > 0 && ::waitpid(pid, &status, WNOHANG) == pid) return status;
    return std::nullopt;
  }
  // Kernels without process descriptors: look every few milliseconds.
  auto until = std::chrono::steady_clock::now() + grace;
  do {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

}  // namespace

bool XdgOpenBrowser::open(const std::string& url) {
  if (!may_open(url)) return false;
  pid_t pid = spawn_xdg_open(url);
  if (pid < 0) return false;
  std::optional<int> status = wait_for_exit(pid, grace_);
  if (!status) {
    // Still running: it is showing the browser itself. Someone must collect it when it ends.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::shared_ptr<Browser> system_browser() {
  static const std::shared_ptr<Browser> browser = std::make_shared<XdgOpenBrowser>();
  return browser;
}

}  // namespace platform::browser
