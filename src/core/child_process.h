// Child processes the system starts and reads: a program run with an argument vector (never
// through a shell), its standard output captured or its streams shared, bounded in time; and a
// program started detached, in a session of its own, that outlives this process. The macOS disk
// report and the platform's process runner (the updater's tools) run through here. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core::child_process {

// Runs argv[0] (looked up on PATH when it holds no "/") with the arguments, standard input from
// /dev/null, standard output captured and standard error discarded. The output when the child
// exits with status 0 within `timeout_ms`; nullopt when it cannot be started, exits otherwise or
// takes longer (it is then killed and reaped). Never throws except on memory exhaustion.
std::optional<std::string> capture_output(const std::vector<std::string>& argv, int timeout_ms);

// How a child is run by run().
struct RunOptions {
  // Standard output captured (and standard error discarded); otherwise the child writes to this
  // process's standard output and error.
  bool capture = false;
  // Killed and reaped once this many milliseconds have passed; < 0 waits for as long as it runs.
  int timeout_ms = -1;
};

// How a run ended.
struct Outcome {
  int status = -1;         // exit status, or 128 + the signal that ended it
  bool timed_out = false;  // killed at the deadline
  std::string out;         // standard output, when captured
};

// Runs argv[0] (looked up on PATH when it holds no "/") with standard input from /dev/null, and
// waits for it. Throws core::OSError when it cannot be started (errno of the failed start).
Outcome run(const std::vector<std::string>& argv, const RunOptions& how);

// Starts argv[0] (looked up on PATH when it holds no "/") in a new session, with this process's
// standard streams, environment and working folder and no other descriptor, and returns without
// waiting: the child has no controlling terminal and outlives this process. Throws core::OSError
// when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace core::child_process
