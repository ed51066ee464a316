// Another instance sharing this home, as a real second process: bodies run at once in forked
// children, and a child that holds a record's lock between processes in the middle of a change of
// its own; and a home on a file system that keeps no locks. For the records that two instances on
// one home must both keep.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testutil {

// Runs each of `bodies` in a forked child of its own, all let go at the same moment once every
// child is up, and returns how each ended, in order (as exit_status_in_child: what the body
// returned, 125 when it threw, -1 when the child did not end by exiting). Call it while this
// process runs no other thread.
std::vector<int> exit_statuses_at_once(const std::vector<std::function<int()>>& bodies);

// A forked child that holds the lock between processes of the record file `record_path`
// (core::record_lock) from construction, which returns once it has it, until release(). Make it
// while this process runs no other thread.
class RecordLockHolder {
 public:
  explicit RecordLockHolder(std::string record_path);
  ~RecordLockHolder();  // a child not released yet is killed
  RecordLockHolder(const RecordLockHolder&) = delete;
  RecordLockHolder& operator=(const RecordLockHolder&) = delete;

  // The child puts `content` at the record's path (through a temporary file and a rename; nullopt
  // removes the file), as that instance's own change, and is then killed with the lock still
  // held: the kernel lets it go. Returns once the child has ended.
  void release(const std::optional<std::string>& content);

 private:
  std::string path_;
  pid_t pid_ = -1;
  int go_ = -1;  // write end of the pipe the child waits on
};

// Runs `body` in a forked child on a file system that keeps no locks, as the child sees it: every
// flock fails with ENOLCK, as it does over NFS without its lock service. Returns how it ended (as
// exit_status_in_child; 124 when the file system could not be made so).
int exit_status_without_locks(const std::function<int()>& body);

// One change of a record while another process holds its lock: `change` runs on a thread of its
// own and must neither touch the file nor return before the holder lets go; the holder writes
// `holders` (nullopt: removes the file) and lets go; then `check` looks at what `change` made of it.
struct HeldChange {
  std::string what;
  std::optional<std::string> before;   // the record file's content to start with (nullopt: none)
  std::optional<std::string> holders;  // what the holder leaves in it
  std::function<void()> change;
  std::function<void()> check;
};
void expect_change_waits_for_holder(const std::string& record_path, const HeldChange& c);

}  // namespace testutil
