/*
 * Plays other processes of the program with fork() and pipes, to test what happens between them. A
 * closed pipe end serves as a signal, so each side closes the ends it does not use, or the reader
 * would never see the end. A RecordLockHolder waits in its constructor for its child's word on the
 * lock, and release() or the destructor ends that child; expect_change_waits_for_holder() runs a
 * change against it.
 */
#include "support/other_instance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <future>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/record_lock.h"
#include "support/test_util.h"

namespace testutil {
namespace {

// Reads one byte; 0 at the end of the pipe.
char read_byte(int fd) {
  char c = 0;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? c : 0;
}

std::string read_rest(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// -1 stands for a failed fork, a failed wait or a child ended by a signal; a real exit status is 0
// to 255.
int wait_status(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::optional<std::string> content_of(const std::string& path) {
  return exists(path) ? std::optional(read_file(path)) : std::nullopt;
}

}  // namespace

std::vector<int> exit_statuses_at_once(const std::vector<std::function<int()>>& bodies) {
  int gate[2], ready[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::vector<int>(bodies.size(), -1);
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    return std::vector<int>(bodies.size(), -1);
  }
  std::vector<pid_t> children;
  for (const auto& body : bodies) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(ready[0]);
      const char up = 1;
      (void)!::write(ready[1], &up, 1);
      read_byte(gate[0]);  // the end of the pipe: every child goes at once
      // Reported when body() throws. The exception must not leave this block, or the child would
      // go on running the parent's code; _exit() also skips the exit handlers copied from the
      // parent.
      int status = 125;
      try {
        status = body();
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(gate[0]);
  // Takes one byte per forked child, so the gate opens only after each has reached it.
  for (pid_t pid : children)
    if (pid > 0) read_byte(ready[0]);
  ::close(ready[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (pid_t pid : children) statuses.push_back(wait_status(pid));
  return statuses;
}

RecordLockHolder::RecordLockHolder(std::string record_path) : path_(std::move(record_path)) {
  int go[2], ready[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    const core::fsutil::Fd held = core::record_lock::hold(path_);
    const char answer = held.valid() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    const char what = read_byte(go[0]);
    const std::string content = read_rest(go[0]);
    try {
      if (what == 'w') core::fsutil::write_file_atomic(path_, content);
      if (what == 'r') ::unlink(path_.c_str());
    } catch (...) {
    }
    ::raise(SIGKILL);  // the lock still held: the kernel lets it go
    ::_exit(1);
  }
  ::close(go[0]);
  ::close(ready[1]);
  go_ = go[1];
  const char answer = read_byte(ready[0]);
  ::close(ready[0]);
  if (answer != 'y') ADD_FAILURE() << "the other process could not take the lock of " << path_;
}

// After release() pid_ is -1 and nothing is left to do. Otherwise the child is killed before the
// pipe closes, so it never acts on the record.
RecordLockHolder::~RecordLockHolder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::close(go_);
  wait_status(pid_);
}

void RecordLockHolder::release(const std::optional<std::string>& content) {
  if (pid_ <= 0) return;
  // Content abc goes out as wabc, and the child writes abc; no content goes out as r, and the
  // child removes the record. Closing the pipe tells it that the content is complete.
  const std::string message = content ? "w" + *content : "r";
  (void)!core::fsutil::write_all(go_, message);
  ::close(go_);
  go_ = -1;
  wait_status(pid_);
  pid_ = -1;
}

void expect_change_waits_for_holder(const std::string& record_path, const HeldChange& c) {
  using namespace std::chrono_literals;
  SCOPED_TRACE(c.what);
  if (c.before)
    write_file(record_path, *c.before);
  else
    ::unlink(record_path.c_str());
  RecordLockHolder holder(record_path);
  // launch::async gives the change a thread of its own; a deferred one would not start until get()
  // and could not show that it waits.
  auto done = std::async(std::launch::async, c.change);
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "did not wait for the other process's lock";
  EXPECT_EQ(content_of(record_path), c.before) << "changed the record under the other process's lock";
  holder.release(c.holders);
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "still waiting after the holder died";
  done.get();
  c.check();
}

int exit_status_without_locks(const std::function<int()>& body) {
  // A seccomp filter cannot be taken off again, so it goes into a child and the calling process
  // keeps its locks.
  return exit_status_in_child([&] {
    // Loads the system call number: flock falls through to the next statement and fails with
    // ENOLCK, while another number skips that statement and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without extra privileges the kernel accepts a filter only after no_new_privs is set. 124 is
    // returned when either step fails, before body() has run.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      return 124;
    return body();
  });
}

}  // namespace testutil
