// Runs the real Korrin in a network namespace of its own, where the lock port can be held on
// purpose without touching any other test or a running instance.
#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/single_instance.h"
#include "support/test_util.h"

namespace {

const std::string kKorrin = std::string(KORRIN_BIN_DIR) + "/Korrin";

// Runs `body` in a forked child inside a private network; its return value is the child's status.
int in_private_network(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!testutil::enter_private_network()) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Launch, DuplicateLaunchLogsAndEndsWithoutAWindow) {
  testutil::ScopedHome home;
  const std::string reset = "pellam://app-open?oid=abc&resetPassCode=XYZ";
  int rc = in_private_network([&] {
    if (!core::single_instance::acquire()) return 10;
    auto r = testutil::run({kKorrin, reset}, {"QT_QPA_PLATFORM=offscreen"});
    return r.status;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
  EXPECT_EQ(rc, 0);
  const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
  EXPECT_NE(log.find("  start argv=['" + kKorrin + "', 'pellam://app-open?oid=***&resetPassCode=***'] "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" frozen=False\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  another instance is already running \xE2\x80\x94 duplicate launch, exiting\n"),
            std::string::npos);
  EXPECT_EQ(log.find("XYZ"), std::string::npos);
}

TEST(Launch, ScrubsAnOldLogBeforeItsFirstLine) {
  testutil::ScopedHome home;
  ::mkdir((home.path() + "/.korrin").c_str(), 0755);
  testutil::write_file(home.path() + "/.korrin/startup.log", "2020-01-01T00:00:00  old refresh_token=LEAK\n");
  int rc = in_private_network([&] {
    core::single_instance::acquire();
    return testutil::run({kKorrin}, {"QT_QPA_PLATFORM=offscreen"}).status;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
  const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
  EXPECT_EQ(log.rfind("2020-01-01T00:00:00  old refresh_token=***\n", 0), 0u) << log;
  EXPECT_EQ(testutil::file_mode(home.path() + "/.korrin"), 0700u);
  EXPECT_EQ(testutil::file_mode(home.path() + "/.korrin/startup.log"), 0600u);
}

}  // namespace
