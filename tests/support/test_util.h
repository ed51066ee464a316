// Helpers every test uses: a temporary folder removed afterwards, an environment variable set
// for one scope, small file helpers, running a program and reading its output.
#pragma once

#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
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

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
unsigned file_mode(const std::string& path);  // st_mode & 07777

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
// Runs argv[0] with the arguments, with `env` extra variables added; waits for it.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& cwd = "");

}  // namespace testutil

namespace testutil {
// Moves the calling process into a network namespace of its own with loopback up, so a fixed
// port (the single-instance lock) cannot collide with other tests. Needs root (or
// CAP_SYS_ADMIN); returns false when not allowed. Call it in a forked child.
bool enter_private_network();
}  // namespace testutil
