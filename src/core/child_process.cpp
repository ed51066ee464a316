#include "core/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/text.h"

extern char** environ;

namespace core::child_process {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

// Appends what `fd` yields until its end; false when the deadline passes first or polling fails.
bool read_until(int fd, Clock::time_point deadline, std::string& out) {
  for (;;) {
    const int left = left_ms(deadline);
    if (left == 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when the child `pid` has ended by `deadline` (it is left for the caller to reap). Waits on
// a process descriptor; where the kernel has none, looks again every few milliseconds.
bool exited_by(pid_t pid, Clock::time_point deadline) {
  const fsutil::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    const int left = left_ms(deadline);
    if (left == 0) return false;
    if (!pidfd.valid()) {
      ::usleep(static_cast<useconds_t>(std::min(left, 5) * 1000));
      continue;
    }
    pollfd pfd{pidfd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return false;
  }
}

// What every start shares: standard input from /dev/null unless `keep_stdin`, the signal mask
// cleared and SIGPIPE back to its default (this process ignores it; a child must not inherit that).
class Spawn {
 public:
  Spawn() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &def);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  posix_spawn_file_actions_t* actions() { return &fa_; }
  void add_flags(short flags) { flags_ |= flags; }

  // The child's id; throws OSError (the start's errno) when it cannot be started.
  pid_t start(const std::vector<std::string>& argv) {
    if (argv.empty()) throw OSError(EINVAL, "no program to run");
    posix_spawnattr_setflags(&attr_, flags_);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargv[0], &fa_, &attr_, cargv.data(), environ);
    if (rc != 0) throw OSError::from_errno(rc, "cannot run " + text::quoted(argv[0]));
    return pid;
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  short flags_ = 0;
};

// The status waitpid reports as a number: the exit status, or 128 + the signal.
int status_number(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status_number(status);
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& how) {
  Spawn spawn;
  posix_spawn_file_actions_addopen(spawn.actions(), 0, "/dev/null", O_RDONLY, 0);
  fsutil::Fd read_end, write_end;
  if (how.capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError::from_errno(errno, "cannot make a pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_adddup2(spawn.actions(), write_end.get(), 1);
    posix_spawn_file_actions_addopen(spawn.actions(), 2, "/dev/null", O_WRONLY, 0);
  }
  const pid_t pid = spawn.start(argv);
  write_end.reset();
  Outcome outcome;
  if (how.timeout_ms < 0) {
    if (how.capture) read_until(read_end.get(), Clock::time_point::max(), outcome.out);
    outcome.status = reap(pid);
    return outcome;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(how.timeout_ms);
  bool in_time = !how.capture || read_until(read_end.get(), deadline, outcome.out);
  read_end.reset();
  // The deadline covers the whole run: a child that closed its output but has not ended is
  // waited for only until then, and killed after.
  in_time = in_time && exited_by(pid, deadline);
  if (!in_time) ::kill(pid, SIGKILL);
  outcome.status = reap(pid);
  outcome.timed_out = !in_time;
  return outcome;
}

std::optional<std::string> capture_output(const std::vector<std::string>& argv, int timeout_ms) {
  try {
    Outcome outcome = run(argv, {.capture = true, .timeout_ms = timeout_ms});
    if (outcome.timed_out || outcome.status != 0) return std::nullopt;
    return std::move(outcome.out);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

void spawn_detached(const std::vector<std::string>& argv) {
  Spawn spawn;
  // Only the standard streams reach the child: every other descriptor (the single-instance lock's
  // socket above all) is closed in it even where one was opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(spawn.actions(), 3);
  spawn.add_flags(POSIX_SPAWN_SETSID);
  spawn.start(argv);
}

}  // namespace core::child_process
