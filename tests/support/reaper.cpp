/*
 * Makes this process the adoptive parent of orphaned descendants, then finds and reaps them. Once
 * the constructor has set the subreaper flag, a detached process turns up in /proc with this
 * process as its parent, where adopted_session_leaders picks it out. Its id can then go to wait,
 * which collects the exit status. The destructor clears the flag.
 */
#include "support/reaper.h"

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/fsutil.h"

namespace testutil {
namespace {

// The parent's id in /proc/<pid>/stat (the field after the state, which follows the name's ")").
pid_t parent_of(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  // The last ")" is sought because a process name may hold one itself: "42 (a) b) S 7 ..." still
  // yields 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

OrphanReaper::OrphanReaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

OrphanReaper::~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }

std::vector<pid_t> OrphanReaper::adopted_session_leaders() const {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Entries of /proc that are not plain numbers, such as "self", are no processes.
    if (*end != '\0' || pid <= 0) continue;
    // A session leader's session id equals its own process id, which tells a detached process from
    // an ordinary child.
    if (parent_of(e->d_name) == self && ::getsid(static_cast<pid_t>(pid)) == pid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

std::optional<int> OrphanReaper::wait(pid_t pid, std::chrono::milliseconds timeout) const {
  // A process descriptor turns readable when the process ends (a child not yet reaped included).
  const core::fsutil::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::nullopt;
  pollfd pfd{pidfd.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::nullopt;
  int status = 0;
  // This reaps the child, so its status can be had only once.
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testutil
