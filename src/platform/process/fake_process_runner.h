// A runner that starts nothing: it records every call and answers with what the test's handler
// says (or status 0 and no output). For the tests of the replacement routines of every system.
#pragma once

#include <functional>
#include <mutex>

#include "platform/process/process_runner.h"

namespace platform::process {

struct RecordedCall {
  std::vector<std::string> argv;
  RunOptions options;     // of a run
  bool detached = false;  // start_detached rather than run
};

class FakeProcessRunner : public ProcessRunner {
 public:
  // Answers a run: returns its result or throws as the real tool would. Unset: status 0.
  // A result with a non-zero status still throws CalledProcessError when the run checks it.
  std::function<Completed(const std::vector<std::string>& argv, const RunOptions& options)> on_run;
  // Called for a detached start; may throw. Unset: nothing happens.
  std::function<void(const std::vector<std::string>& argv)> on_start_detached;

  Completed run(const std::vector<std::string>& argv, const RunOptions& options) override;
  void start_detached(const std::vector<std::string>& argv) override;

  std::vector<RecordedCall> calls() const;
  // The argument vectors of every call, in order.
  std::vector<std::vector<std::string>> argvs() const;

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

}  // namespace platform::process
