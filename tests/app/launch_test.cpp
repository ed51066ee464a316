// Runs the real Korrin in a network namespace of its own, where the lock port can be held on
// purpose without touching any other test or a running instance.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fsutil.h"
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

// The start line lists the command line: the argument after "--password" or "--token" is masked,
// and a callback URL with an empty value takes nothing else with it (the masking once ate the rest
// of the line, the runtime, platform and frozen fields with it).
TEST(Launch, StartLineMasksSecretsOfTheCommandLineAndKeepsItsFields) {
  testutil::ScopedHome home;
  int rc = in_private_network([&] {
    if (!core::single_instance::acquire()) return 10;
    return testutil::run({kKorrin, "--password", "CLIsecret1", "--token", "CLIsecret2", "--api-key=CLIsecret3",
                          "pellam://app-open?auth="},
                         {"QT_QPA_PLATFORM=offscreen"})
        .status;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
  EXPECT_EQ(rc, 0);
  const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
  const size_t start = log.find("  start argv=");
  ASSERT_NE(start, std::string::npos) << log;
  const std::string line = log.substr(start, log.find('\n', start) - start);
  EXPECT_EQ(line.rfind("  start argv=['" + kKorrin + "', '--password', '***', '--token', '***', '--api-key=***', "
                       "'pellam://app-open?auth='] cxx=g++-",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(" platform=Linux-"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" frozen=False")) << line;
  EXPECT_EQ(log.find("CLIsecret"), std::string::npos) << log;
}

// Another user's process on the lock port once made every start end with status 0 and only the
// duplicate-launch line: a failure reported as success. So did the port bound without listening,
// or kept as one end of a connection: no listener at all stands behind the refusal then.
TEST(Launch, PortHeldByAnotherUserEndsWithStatusOne) {
  enum class Hold { listening, bound, connected };
  const std::string by_other = "the single-instance port 127.0.0.1:47311 is held by a process of user 65534, not by "
                               "a running instance of this user \xE2\x80\x94 cannot start";
  const std::string by_nothing = "the single-instance port 127.0.0.1:47311 is held by something that is not a running "
                                 "instance of this user (nothing of this user listens there) \xE2\x80\x94 cannot start";
  const struct {
    const char* what;
    Hold hold;
    std::string said;
  } cases[] = {
      {"a listener", Hold::listening, by_other},
      {"a bound socket that never listens", Hold::bound, by_nothing},
      {"a connection's end", Hold::connected, by_nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedHome home;
    const std::string err_file = home.path() + "/stderr";
    int rc = in_private_network([&] {
      int fds[2];
      if (::pipe(fds) != 0) return 20;
      core::fsutil::Fd ready_read(fds[0]), ready_write(fds[1]);
      const pid_t holder = ::fork();
      if (holder == 0) {
        // User nobody takes the port and holds it until it is killed.
        if (!testutil::become_nobody()) ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = testutil::loopback_address(core::single_instance::LOCK_PORT);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
        if (c.hold == Hold::listening && ::listen(fd, 1) != 0) ::_exit(1);
        if (c.hold == Hold::connected) {
          // The lock port as the local end of a connection to a listener of its own on another port.
          const int server = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in any = testutil::loopback_address(0);
          socklen_t len = sizeof any;
          if (::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(server, 1) != 0 ||
              ::getsockname(server, reinterpret_cast<sockaddr*>(&any), &len) != 0 ||
              ::connect(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::accept(server, nullptr, nullptr) < 0)
            ::_exit(1);
        }
        (void)!::write(ready_write.get(), "x", 1);
        ::pause();
        ::_exit(0);
      }
      ready_write.reset();
      char byte = 0;
      const bool held = ::read(ready_read.get(), &byte, 1) == 1;
      auto r = held ? testutil::run({kKorrin}, {"QT_QPA_PLATFORM=offscreen"}) : testutil::RunResult{};
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      if (!held) return 21;
      testutil::write_file(err_file, r.err);
      return r.status;
    });
    if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
    EXPECT_EQ(rc, 1);
    EXPECT_NE(testutil::read_file(err_file).find(c.said), std::string::npos) << testutil::read_file(err_file);
    const std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
    EXPECT_NE(log.find("  " + c.said + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("duplicate launch"), std::string::npos) << log;
  }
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

// A data folder another user could write in was trusted blindly: a link they planted at the
// log's name had the program append to, and chmod, a file of the link's choosing (as root, any
// file). So was a folder on the way to it: in a home of another user, the data folder as a link to
// a folder of root's had the start set that folder to 0700 and remove files in it; in a home others
// may write in, the data folder could be swapped for theirs after the check. A link at the data
// folder's name is followed, and a folder of another user's where it leads is theirs to plant in
// too. The start now fails before anything is read, listed or written there, and says why on
// standard error.
TEST(Launch, ADataFolderOfAnotherUserOrOpenToOthersFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as user nobody";
  const std::string by_nobody = " is owned by user 65534 (nobody), not by user 0 (root) who runs this program";
  const struct {
    const char* name;
    const char* layout;   // run as root in <top>: the home folder <top>/home and what is in it
    const char* planted;  // then run as nobody in <top>
    const char* at_fault;  // below <top>
    std::string reason;    // after the data folder's path
  } cases[] = {
      {"owned by another user", "mkdir home && mkdir -m 0700 home/.korrin && chown nobody home/.korrin",
       "ln -s \"$0\" home/.korrin/startup.log && ln -s \"$0\" home/.korrin/event_log.jsonl", "home/.korrin",
       by_nobody},
      {"ours, writable by others", "mkdir home && mkdir -m 0777 home/.korrin",
       "ln -s \"$0\" home/.korrin/startup.log && ln -s \"$0\" home/.korrin/event_log.jsonl", "home/.korrin",
       " (owner user 0 (root)) is writable by other users (mode 0777)"},
      {"ours, writable by another group", "mkdir home && mkdir -m 0770 home/.korrin && chgrp nogroup home/.korrin", "",
       "home/.korrin", " (owner user 0 (root)) is writable by other users (mode 0770)"},
      {"a link to a folder of root's, in a home of another user",
       "mkdir home && chown nobody home && mkdir -m 0755 roots && touch -d 2020-01-01 roots/x.tmp.0123456789",
       "ln -s ../roots home/.korrin", "home", by_nobody},
      {"ours, in a home another group may write in",
       "mkdir -m 0775 home && chgrp nogroup home && mkdir -m 0700 home/.korrin", "", "home",
       " (owner user 0 (root)) is writable by other users (mode 0775)"},
      {"ours, in a private home another user may write in through an access list",
       "mkdir -m 0770 home && setfacl -m u:nobody:rwx home && mkdir -m 0700 home/.korrin", "touch home/by-nobody",
       "home", " (owner user 0 (root)) is writable by other users (mode 0770)"},
      {"a link to a folder of another user",
       "mkdir home && mkdir -m 0755 theirs && chown nobody theirs && ln -s ../theirs home/.korrin",
       "ln -s \"$0\" theirs/startup.log && ln -s \"$0\" theirs/event_log.jsonl", "theirs", by_nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir top;
    ::chmod(top.path().c_str(), 0755);
    const std::string home = top / "home", data = home + "/.korrin";
    const std::string victim = top / "victim";
    testutil::write_file(victim, "precious\n");
    ::chmod(victim.c_str(), 0644);
    ASSERT_EQ(testutil::run({"/bin/sh", "-c", c.layout}, {}, top.path()).status, 0);
    if (*c.planted) {
      ASSERT_EQ(testutil::run({"runuser", "-u", "nobody", "--", "/bin/sh", "-c", c.planted, victim}, {}, top.path())
                    .status,
                0);
    }
    const mode_t mode_before = testutil::file_mode(data);
    auto listing = [&] {
      auto names = testutil::entries_starting_with(data, "");
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();

    // A window system that cannot start ends a start that gets past the data folder.
    const int rc = in_private_network([&] {
      const auto r = testutil::run({kKorrin}, {"QT_QPA_PLATFORM=no-such-platform", "HOME=" + home});
      testutil::write_file(top / "stderr", r.err);
      return r.status;
    });
    if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
    EXPECT_EQ(rc, 1);
    const std::string err = testutil::read_file(top / "stderr");
    const std::string said = std::string(c.at_fault) == "home/.korrin"
                                 ? "OSError('the data folder " + data + c.reason + "')"
                                 : "OSError('the data folder " + data + " is not ours alone: " + top / c.at_fault +
                                       c.reason + "')";
    EXPECT_TRUE(testutil::in_order(err, {"STARTUP FAILED:\n", said, "\n  while checking the data folder\n"}));
    EXPECT_EQ(testutil::read_file(victim), "precious\n");
    EXPECT_EQ(testutil::file_mode(victim), 0644u);
    EXPECT_EQ(testutil::file_mode(data), mode_before);
    EXPECT_EQ(listing(), before);  // nothing written there, nothing removed
  }
}

// A data folder moved elsewhere, with a link at its name, once failed every start, and so did a
// private home whose access list lets another user read and search it (as a display manager is
// let). Both start now: the log goes where the link leads, and that folder is made private. So
// does a home with a default access list only, which grants nothing on the home itself.
TEST(Launch, ALinkedDataFolderAndAHomeOthersMayOnlyReadStart) {
  const struct {
    const char* name;
    const char* layout;  // run in <top>: the home folder <top>/home and what is in it
    const char* data;    // where the data folder's files go, below <top>
  } cases[] = {
      {"the data folder a link to a folder of ours elsewhere",
       "mkdir -m 0700 home && mkdir -p disk/korrin && chmod 0755 disk/korrin && ln -s ../disk/korrin home/.korrin",
       "disk/korrin"},
      {"a private home another user may read and search", "mkdir -m 0770 home && setfacl -m u:nobody:r-x home",
       "home/.korrin"},
      {"a private home with a default access list only", "mkdir -m 0770 home && setfacl -d -m u:nobody:rwx home",
       "home/.korrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir top;
    ::chmod(top.path().c_str(), 0755);
    ASSERT_EQ(testutil::run({"/bin/sh", "-c", c.layout}, {}, top.path()).status, 0);
    // A window system that cannot start ends a start that got past the lock.
    const int rc = in_private_network([&] {
      const auto r = testutil::run({kKorrin}, {"QT_QPA_PLATFORM=no-such-platform", "HOME=" + top / "home"});
      testutil::write_file(top / "stderr", r.err);
      return r.status;
    });
    if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
    const std::string err = testutil::read_file(top / "stderr");
    EXPECT_EQ(err.find("while checking the data folder"), std::string::npos) << err;
    const std::string log = top / c.data + "/startup.log";
    if (!testutil::exists(log)) {
      ADD_FAILURE() << "no log at " << log << "\n" << err;
      continue;
    }
    EXPECT_TRUE(testutil::in_order(testutil::read_file(log), {"  start argv=", "  mime types before pin: "}));
    EXPECT_EQ(testutil::file_mode(top / c.data), 0700u);
    EXPECT_EQ(testutil::file_mode(log), 0600u);
  }
}

// A writer killed mid-write left its temporary file in the data folder for good; the next start
// removes what is older than itself and leaves a younger one (another writer's, in the writing).
TEST(Launch, AStartRemovesWhatKilledWritersLeft) {
  testutil::ScopedHome home;
  const std::string data = home.path() + "/.korrin";
  ::mkdir(data.c_str(), 0700);
  const std::string stale = data + "/upload_history.json.tmp.0a1b2c3d4e";
  const std::string young = data + "/upload_history.json.tmp.zzzzzzzzzz";
  testutil::write_file(stale, "[\n  {\"n\": 1");
  testutil::write_file(young, "[]");
  const struct timespec later[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), later, 0), 0);
  // The start takes the lock (in a network of its own) and removes them right after it; a window
  // system that cannot start then ends it (the headless build's event loop ends by itself).
  int rc = in_private_network([&] { return testutil::run({kKorrin}, {"QT_QPA_PLATFORM=no-such-platform"}).status; });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
  // Past the lock: the first step after it has logged.
  EXPECT_TRUE(testutil::in_order(testutil::read_file(data + "/startup.log"), {"  start argv=", "  mime types before pin: "}));
  EXPECT_FALSE(testutil::exists(stale));
  EXPECT_TRUE(testutil::exists(young));
}

}  // namespace
