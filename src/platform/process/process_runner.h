// Child tools of the updater (the disk-image tool, codesign, PowerShell, an installer) behind one
// small interface, so each system's replacement routine can be tested by the argument vectors it
// produces on a fake runner. Every program runs from an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace platform::process {

// A tool that ran and exited with a status other than 0 (or was ended by a signal):
// "Command ['tar', '-xzf', ...] returned non-zero exit status 2."
class CalledProcessError : public core::Error {
 public:
  CalledProcessError(const std::vector<std::string>& argv, int status);
  const char* kind() const noexcept override { return "CalledProcessError"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A tool that was still running when its time-out passed; it has been killed and reaped:
// "Command [...] timed out after 30 seconds".
class TimeoutExpired : public core::Error {
 public:
  TimeoutExpired(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  const char* kind() const noexcept override { return "TimeoutExpired"; }
};

struct RunOptions {
  // Standard output captured into the result and standard error discarded; otherwise both go
  // to this process's own streams.
  bool capture_output = false;
  // Killed once this much time has passed, then TimeoutExpired; none waits as long as it runs.
  std::optional<std::chrono::milliseconds> timeout;
  // A status other than 0 throws CalledProcessError; otherwise it is returned.
  bool check = true;
};

struct Completed {
  int status = 0;   // exit status, or 128 + the signal that ended it
  std::string out;  // standard output, when captured
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs `argv` (argv[0] looked up on PATH when it holds no "/"), standard input from /dev/null,
  // and waits for it. Throws core::OSError when it cannot be started, TimeoutExpired, and
  // CalledProcessError when `options.check` is set and the status is not 0.
  virtual Completed run(const std::vector<std::string>& argv, const RunOptions& options) = 0;

  // Starts `argv` detached and returns at once, never waiting for it: in a new session with no
  // controlling terminal (a detached process on Windows), inheriting this process's standard
  // streams, environment and working folder and no other descriptor or handle. Throws
  // core::OSError when it cannot be started.
  virtual void start_detached(const std::vector<std::string>& argv) = 0;
};

// This system's runner. Any thread.
ProcessRunner& system_runner();

}  // namespace platform::process
