#include "core/child_process.h"
#include "core/errors.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace core::child_process {
namespace {

TEST(CaptureOutput, OutputOnlyOnSuccess) {
  const struct {
    std::vector<std::string> argv;
    std::optional<std::string> out;
  } cases[] = {
      {{"/bin/sh", "-c", "printf 'a\\nb'; echo noise >&2"}, "a\nb"},
      {{"sh", "-c", "exit 0"}, ""},                                   // found on PATH
      {{"/bin/sh", "-c", "echo partial; exit 3"}, std::nullopt},      // non-zero status
      {{"/bin/sh", "-c", "kill -9 $$"}, std::nullopt},                // killed by a signal
      {{"/nonexistent/korrin-no-such-program"}, std::nullopt},       // cannot be started
      {{"/bin/sh", "-c", "read x; echo \"[$x]\""}, "[]\n"},           // input is /dev/null
  };
  for (const auto& c : cases) EXPECT_EQ(capture_output(c.argv, 10000), c.out) << c.argv.back();
}

// Children that outlive the deadline, before and after closing their output: each is killed and
// reaped before the call returns, so the deadline bounds the whole run.
TEST(CaptureOutput, DeadlineCoversTheWholeRun) {
  testutil::TempDir dir;
  const std::string pid_file = dir / "pid";
  const char* const scripts[] = {
      "echo $$ > %; echo started; exec sleep 20",            // still writing when time is up
      "echo $$ > %; echo done; exec >&-; exec sleep 20",     // output closed, then slow to exit
  };
  for (std::string script : scripts) {
    script.replace(script.find('%'), 1, pid_file);
    EXPECT_EQ(capture_output({"/bin/sh", "-c", script}, 300), std::nullopt) << script;
    const pid_t child = std::stoi(testutil::read_file(pid_file));
    EXPECT_NE(::kill(child, 0), 0) << "still running: " << script;
    EXPECT_EQ(errno, ESRCH) << script;
  }
}

}  // namespace
}  // namespace core::child_process

namespace core::child_process {
namespace {

TEST(Run, StatusOutputAndDeadline) {
  const struct {
    std::vector<std::string> argv;
    RunOptions how;
    int status;
    bool timed_out;
    std::string out;
  } cases[] = {
      {{"/bin/sh", "-c", "printf out; echo err >&2; exit 4"}, {.capture = true}, 4, false, "out"},
      {{"sh", "-c", "exit 0"}, {}, 0, false, ""},                                 // output not captured
      {{"/bin/sh", "-c", "kill -TERM $$"}, {.capture = true}, 128 + SIGTERM, false, ""},
      {{"/bin/sh", "-c", "echo started; exec sleep 20"}, {.capture = true, .timeout_ms = 200}, 128 + SIGKILL, true,
       "started\n"},
      {{"/bin/sh", "-c", "exec sleep 20"}, {.timeout_ms = 200}, 128 + SIGKILL, true, ""},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.argv, c.how);
    EXPECT_EQ(o.status, c.status) << c.argv.back();
    EXPECT_EQ(o.timed_out, c.timed_out) << c.argv.back();
    EXPECT_EQ(o.out, c.out) << c.argv.back();
  }
  try {
    run({"korrin-no-such-program"}, {});
    ADD_FAILURE() << "started a program that does not exist";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_STREQ(e.what(), "cannot run 'korrin-no-such-program': No such file or directory");
  }
}

}  // namespace
}  // namespace core::child_process
