// The runner of a POSIX system, on the shared child-process helpers.
#include "core/child_process.h"
#include "platform/process/process_runner.h"

namespace platform::process {

namespace {

class PosixRunner : public ProcessRunner {
 public:
  Completed run(const std::vector<std::string>& argv, const RunOptions& options) override {
    core::child_process::RunOptions how;
    how.capture = options.capture_output;
    if (options.timeout) how.timeout_ms = static_cast<int>(options.timeout->count());
    core::child_process::Outcome outcome = core::child_process::run(argv, how);
    if (outcome.timed_out) throw TimeoutExpired(argv, *options.timeout);
    if (options.check && outcome.status != 0) throw CalledProcessError(argv, outcome.status);
    return {outcome.status, std::move(outcome.out)};
  }

  void start_detached(const std::vector<std::string>& argv) override { core::child_process::spawn_detached(argv); }
};

}  // namespace

ProcessRunner& system_runner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace platform::process
