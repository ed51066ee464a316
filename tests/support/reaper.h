// For tests of processes that outlive the process that started them (the swap script, the program
// it relaunches): for the scope this process becomes the reaper of its orphaned descendants, so
// such a process becomes its child once its starter has ended, and the test can wait for it.
// A test that uses it should run alone in its process, since every orphan comes to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace testutil {

class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  bool ok() const { return ok_; }

  // This process's children that lead a session of their own: detached processes it adopted.
  std::vector<pid_t> adopted_session_leaders() const;

  // Waits for the child `pid` to end: its exit status (128 + the signal when a signal ended it),
  // nullopt when it has not ended within `timeout`.
  std::optional<int> wait(pid_t pid, std::chrono::milliseconds timeout) const;

 private:
  bool ok_ = false;
};

}  // namespace testutil
