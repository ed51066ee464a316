// Helpers every test uses: a temporary folder removed afterwards, an environment variable set
// for one scope, small file helpers, running a program and reading its output.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Unsets https_proxy and HTTPS_PROXY until the end of the scope, so requests to a loopback test
// server go to it directly whatever proxy the machine names.
class ScopedNoProxy {
 private:
  ScopedEnv lower_{"https_proxy", std::nullopt};
  ScopedEnv upper_{"HTTPS_PROXY", std::nullopt};
};

// Points HOME at a temporary folder for the scope, so nothing touches the real ~/.korrin.
class ScopedHome {
 public:
  ScopedHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Pins the process's local time zone (TZ, applied with tzset) until the end of the scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);

 private:
  // Destroyed after env_ has put the old TZ back, so the old zone is applied again.
  struct Reapply {
    ~Reapply();
  } reapply_;
  ScopedEnv env_;
};

// Keeps the process-wide MIME table's entries for `extensions` (".js") and puts them back as they
// were at the end of the scope, so a test that changes the table leaves none behind.
class ScopedMimeTypes {
 public:
  explicit ScopedMimeTypes(std::vector<std::string> extensions);
  ~ScopedMimeTypes();
  ScopedMimeTypes(const ScopedMimeTypes&) = delete;
  ScopedMimeTypes& operator=(const ScopedMimeTypes&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Records the program path (argument zero) for the scope and puts the previous one back after.
class ScopedProgramPath {
 public:
  explicit ScopedProgramPath(const std::string& argv0);
  ~ScopedProgramPath();
  ScopedProgramPath(const ScopedProgramPath&) = delete;
  ScopedProgramPath& operator=(const ScopedProgramPath&) = delete;

 private:
  std::string old_;
};

// Seconds since the epoch of a UTC calendar time.
std::time_t utc(int year, int month, int day, int hour, int minute, int second);

// 127.0.0.1:`port` as a socket address.
struct sockaddr_in loopback_address(int port);

// The message of the core::ValueError that `f` throws, or "(no error)" when it throws none.
std::string value_error_message(const std::function<void()>& f);

// Kind('message') of whatever `f` throws, or "(no error)" when it throws none.
std::string thrown_repr(const std::function<void()>& f);

// The bytes that a text of hexadecimal digit pairs spells.
std::string unhex(std::string_view hex);

// JSON text of `levels` arrays nested one in the other around `inner` ("[[" + inner + "]]" for 2).
std::string nested_json(int levels, std::string_view inner = "");

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The paths of the entries of folder `dir` whose names begin with `prefix`, in no set order.
std::vector<std::string> entries_starting_with(const std::string& dir, std::string_view prefix);
unsigned file_mode(const std::string& path);  // st_mode & 07777
// Writes the file's dirty pages out and asks the kernel to drop its pages from the page cache, so
// the next read comes from the drive (this file only: nothing machine-wide). False when refused;
// a file system that keeps files in memory (tmpfs) keeps them anyway.
bool drop_from_page_cache(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
// Runs argv[0] with the arguments, with `env` extra variables added ("NAME=value", or "NAME" alone
// to leave that variable out); waits for it.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& cwd = "");

// The same program started in the background (standard input /dev/null, its output kept in
// files). wait() waits for its end and gives its outcome; a program still running when this is
// destroyed is killed. A program that cannot be started ends at once with status -1.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::string& cwd = "");
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  const RunResult& wait();
  // The program's process id; -1 once it has been waited for (or could not be started).
  pid_t pid() const { return pid_; }

 private:
  std::unique_ptr<TempDir> io_;
  pid_t pid_ = -1;
  RunResult result_;
};

}  // namespace testutil

namespace testutil {
// The current test run again alone, as a new process of this test program: `--gtest_filter`
// naming it, `marker` set to "1" in its environment and the command line prefixed with `wrapper`
// (e.g. unshare and its options; may be empty). Returns how that run ended.
RunResult rerun_current_test(const std::vector<std::string>& wrapper, const std::string& marker);

// For tests that may run only one to a process (the window toolkit allows one event loop per
// process). A test starts with
//   if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
// True when this test is the only one this process runs, or is the re-run itself.
bool alone_in_process();
// Runs the current test again alone in a new process and makes its outcome this test's.
void rerun_in_own_process();

// Moves the calling process into a network namespace of its own with loopback up, so a fixed
// port (the single-instance lock) cannot collide with other tests. Needs root (or
// CAP_SYS_ADMIN); returns false when not allowed. Call it in a forked child.
bool enter_private_network();

// The re-run's outcome as this test's: its skip a skip, any other status than 0 a failure.
void report_rerun(const RunResult& r, const std::string& where);

// A test that needs fixed loopback ports (the sign-in loopback, the lock) to itself starts with
//   if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
// The re-run enters a network namespace of its own before the test body goes on; where that is not
// allowed (no root) the test is skipped with a message saying so.
bool in_private_network();
void rerun_in_private_network();

// Success when each of `parts` occurs in `text`, each after the one before; otherwise a failure
// naming the first one missing or out of order, with the whole text (a log, an output).
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& parts);

// Runs `body` in a forked child and returns how the child ended: what `body` returned (0 to 124),
// 125 when `body` threw, -1 when the child did not end by exiting (a crash among them). For what
// another process must do, or what could take the whole test program down with it.
int exit_status_in_child(const std::function<int()>& body);

// Makes this process user nobody (uid and gid 65534, no supplementary group: nothing it does may
// pass for root's group); false when that fails (not root). For a forked child only.
bool become_nobody();

// As exit_status_in_child, the child as user nobody (uid and gid 65534, no supplementary group)
// when this process is root; 125 also when the user could not be changed. For what must be tried
// by a user other than root (who may change anything) or other than the files' owner.
int exit_status_as_nobody(const std::function<int()>& body);

// The answers of waits that a page may start without end, of one kind. `wait` (given the time-out
// 1e308) is called `started` times at once, each on a thread of its own; once `first` of the calls
// have answered (30 s at most), their answers go in `early`. Then `end_rest` is called until every
// call has answered (each call may end some), and the other answers go in `late`.
struct WaitAnswers {
  std::vector<std::string> early, late;
};
WaitAnswers answers_of_parked_waits(std::size_t started, std::size_t first,
                                    const std::function<std::string(double timeout)>& wait,
                                    const std::function<void()>& end_rest);

// For a writer that must never write through a link planted at its file's name: for a symbolic
// link and a hard link in turn, `at` (whose folder exists) is made that link to a file of its own
// holding "precious\n" with mode 0644, `act` runs, and a failure is reported (naming the kind)
// unless that file keeps its content and mode. `act` may check more of its own.
void expect_untouched_through_links(const std::string& at, const std::function<void()>& act);
}  // namespace testutil
