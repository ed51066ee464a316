// This system's process runner: how a tool's end turns into a result or an error the updater
// passes on unchanged.
#include "platform/process/process_runner.h"

#include <gtest/gtest.h>

#include <csignal>

namespace platform::process {
namespace {

using namespace std::chrono_literals;

std::string outcome(const std::vector<std::string>& argv, const RunOptions& options) {
  try {
    const Completed c = system_runner().run(argv, options);
    return "status " + std::to_string(c.status) + " out '" + c.out + "'";
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

TEST(SystemRunner, ResultsAndErrors) {
  RunOptions captured;
  captured.capture_output = true;
  RunOptions unchecked = captured;
  unchecked.check = false;
  RunOptions bounded = captured;
  bounded.timeout = 300ms;
  const struct {
    std::vector<std::string> argv;
    RunOptions options;
    std::string outcome;
  } cases[] = {
      {{"/bin/sh", "-c", "printf ok"}, captured, "status 0 out 'ok'"},
      {{"tar", "-xzf", "/nonexistent/x.tar.gz"}, captured,
       "CalledProcessError: Command ['tar', '-xzf', '/nonexistent/x.tar.gz'] returned non-zero exit status 2."},
      {{"/bin/sh", "-c", "printf no; exit 1"}, unchecked, "status 1 out 'no'"},
      {{"/bin/sh", "-c", "kill -9 $$"}, captured,
       "CalledProcessError: Command ['/bin/sh', '-c', 'kill -9 $$'] returned non-zero exit status 137."},
      {{"/bin/sh", "-c", "exec sleep 20"}, bounded,
       "TimeoutExpired: Command ['/bin/sh', '-c', 'exec sleep 20'] timed out after 0.3 seconds"},
      {{"/nonexistent/powershell"}, captured, "OSError: cannot run '/nonexistent/powershell': No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.argv, c.options), c.outcome);
}

}  // namespace
}  // namespace platform::process
