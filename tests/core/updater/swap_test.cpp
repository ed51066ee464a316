// The swap script, read and above all run: the tests start it detached from a child process that
// ends right after, as the program does, and wait for it as the reaper of orphans. Paths with
// blanks, quotes, command substitutions and line breaks must reach the shell as themselves.
#include "core/updater/swap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/updater/apply.h"
#include "support/reaper.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

using namespace std::chrono_literals;

TEST(ShellQuote, QuotesAllButSafeWords) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"/opt/pellam-1.2_x@%+=:,/bin", "/opt/pellam-1.2_x@%+=:,/bin"},
      {"/opt/Pellam Desktop", "'/opt/Pellam Desktop'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a\nb", "'a\nb'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(SwapScript, SixLinesInTheirRoles) {
  const std::string parent = "/opt/Pellam Desktop";
  const std::string script = swap_script(parent + "/bin", parent + "/pellam-update-abc/bin",
                                         "exec '/opt/Pellam Desktop/bin/Korrin'",
                                         "rm -rf '/opt/Pellam Desktop/pellam-update-abc'", "mv", 4242);
  EXPECT_EQ(script,
            "set -e\n"
            "i=0; while kill -0 4242 2>/dev/null && { s=$(cat /proc/4242/stat 2>/dev/null); s=${s##*) }; "
            "[ \"${s%% *}\" != Z ]; } && [ \"$i\" -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
            "aside=$(mktemp -d '/opt/Pellam Desktop/pellam-update-XXXXXX') && mv '/opt/Pellam Desktop/bin' "
            "\"$aside/old\" || { rmdir \"$aside\" 2>/dev/null || :; aside=; }\n"
            "if [ -z \"$aside\" ]; then :; elif mv '/opt/Pellam Desktop/pellam-update-abc/bin' "
            "'/opt/Pellam Desktop/bin'; then { find \"$aside\" -type d ! -perm -700 -exec chmod u+rwx {} \\; || :; }; "
            "rm -rf \"$aside\" || mv \"$aside\" \"$aside.left\" || :; "
            "else rm -rf '/opt/Pellam Desktop/bin'; mv \"$aside/old\" '/opt/Pellam Desktop/bin'; rmdir \"$aside\"; fi\n"
            "rm -rf '/opt/Pellam Desktop/pellam-update-abc'\n"
            "exec '/opt/Pellam Desktop/bin/Korrin'");

  // Defaults: "mv", and an empty fifth line; still six lines, the last without a line feed.
  const std::string plain = swap_script("/a/old", "/a/new", "exec /a/old/Korrin");
  EXPECT_NE(plain.find("; elif mv /a/new /a/old; then"), std::string::npos) << plain;
  EXPECT_NE(plain.find("; fi\n\nexec /a/old/Korrin"), std::string::npos) << plain;
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 5);
  EXPECT_EQ(swap_script("/a/old", "/a/new", "open /a/old", "", "ditto").find("elif ditto /a/new /a/old;"),
            plain.find("elif mv"));
}

// An installation to swap: <parent>/<name> holding the old build, and beside it the new build in
// a pellam-update- folder, as the Linux apply leaves them. Each build's Korrin is a script that
// writes which build it is, and how many arguments it got, to `report`.
struct Swap {
  Swap(const std::string& base, const std::string& name, const std::string& report) {
    parent = base + "/" + name;
    root = parent + "/" + name;
    fsutil::make_dirs(root);
    staging = make_update_folder(parent);
    extracted = staging + "/" + name;
    fsutil::make_dirs(extracted);
    write_build(root, "old", report);
    write_build(extracted, "new", report);
  }
  static void write_build(const std::string& dir, const std::string& which, const std::string& report) {
    testutil::write_file(dir + "/VERSION", which);
    testutil::write_file(dir + "/Korrin", "#!/bin/sh\necho \"" + which + " $#\" > " + shell_quote(report) + "\n");
    ::chmod((dir + "/Korrin").c_str(), 0755);
  }
  // The script the Linux apply hands off (built by the process that then ends).
  std::function<std::string()> script(const std::string& install_cmd = "mv") const {
    return [=, this] {
      return swap_script(root, extracted, "exec " + shell_quote(root + "/Korrin"), "rm -rf " + shell_quote(staging),
                         install_cmd);
    };
  }
  // Entries of the parent folder besides the installation.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(parent))
      if (e.path().string() != root) out.push_back(e.path().filename().string());
    return out;
  }
  std::string parent, root, staging, extracted;
};

// The state letter of process `pid` in /proc (the field after the last ")"); "" when unreadable.
std::string process_state(pid_t pid) {
  const std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close == std::string::npos ? "" : stat.substr(close + 2, 1);
}

// Starts the script that `script` builds the way the program hands off — built and started by a
// process that ends right after, in `cwd` — runs `before_exit` in that process after the start,
// and waits for the script. The script's status, or nullopt when it did not end within 20 s.
// With `unreaped_until`, the starter's parent is a launcher that does not reap it until that file
// exists (at most 30 s), so the ended starter stays a zombie meanwhile; the launcher then writes
// the starter's state letter to `unreaped_until` + ".starter".
// With `as_nobody`, the starter (and so the script) runs as user nobody.
std::optional<int> run_handed_off(const std::function<std::string()>& script, const std::string& cwd,
                                  const std::function<void()>& before_exit = {},
                                  const std::string& unreaped_until = "", bool as_nobody = false) {
  testutil::OrphanReaper reaper;
  EXPECT_TRUE(reaper.ok());
  const auto start = [&] {
    if (::chdir(cwd.c_str()) != 0) ::_exit(2);
    if (as_nobody && !testutil::become_nobody()) ::_exit(4);
    try {
      spawn_detached(script());
    } catch (...) {
      ::_exit(3);
    }
    if (before_exit) before_exit();
    ::_exit(0);
  };
  const pid_t top = ::fork();
  if (top == 0) {
    if (unreaped_until.empty()) start();
    const pid_t starter = ::fork();
    if (starter == 0) start();
    for (int i = 0; i < 3000 && !testutil::exists(unreaped_until); ++i) std::this_thread::sleep_for(10ms);
    testutil::write_file(unreaped_until + ".starter", process_state(starter));
    int status = 0;
    ::waitpid(starter, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  int status = 0;
  ::waitpid(top, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto adopted = reaper.adopted_session_leaders();
  if (adopted.size() != 1) {
    ADD_FAILURE() << "expected one detached script, found " << adopted.size();
    return std::nullopt;
  }
  return reaper.wait(adopted[0], 20s);
}

TEST(SwapScript, RunsWithHostilePathsAndRelaunchesTheNewBuild) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  testutil::TempDir tmp;
  const std::string report = tmp / "report";
  const std::string names[] = {
      "Pellam Desktop", "it's", "\"double\"", "$(touch pwned)", "`touch pwned`", "line\nbreak",
      "semi;colon&amp", "*?[x]", "-rf", "caf\xC3\xA9 \\ back",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Swap swap(tmp.path(), name, report);
    ASSERT_EQ(run_handed_off(swap.script(), tmp.path()), 0);
    EXPECT_EQ(testutil::read_file(swap.root + "/VERSION"), "new");
    EXPECT_EQ(testutil::read_file(report), "new 0\n");
    EXPECT_TRUE(swap.leftovers().empty()) << swap.leftovers().front();
    EXPECT_FALSE(testutil::exists(tmp / "pwned"));
    ::unlink(report.c_str());
  }
  // The hand-off's log line holds the whole script after its first line.
  const std::string log = testutil::read_file(paths::diag_log_path());
  EXPECT_NE(log.find("  [updater] handing off to swap script:\nset -e\ni=0; while kill -0"), std::string::npos) << log;
}

// A swap that cannot finish: the new build cannot be moved in (the old one is put back), or the
// old one cannot be moved aside (it stays). Either way the old build is relaunched as it was, and
// the extraction folder still goes.
TEST(SwapScript, FailedSwapsRelaunchTheOldBuild) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  testutil::TempDir tmp;
  const std::string report = tmp / "report";
  // A mv that fails for a move into the aside folder, and does the rest.
  fsutil::make_dirs(tmp / "path");
  testutil::write_file(tmp / "path/mv", "#!/bin/sh\ncase \"$2\" in */old) exit 1;; esac\nexec /bin/mv \"$@\"\n");
  ::chmod((tmp / "path/mv").c_str(), 0755);
  const std::string fake_path = tmp / "path" + ":" + std::getenv("PATH");
  const struct {
    const char* what;
    std::string install_cmd, path;
  } cases[] = {
      {"new build cannot be moved in", "false", std::getenv("PATH")},
      {"old build cannot be moved aside", "mv", fake_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Swap swap(tmp / c.what, "Pellam Desktop's bin", report);
    const auto script = swap.script(c.install_cmd);
    // The script inherits the environment of the process that starts it.
    const auto with_path = [&] {
      ::setenv("PATH", c.path.c_str(), 1);
      return script();
    };
    ASSERT_EQ(run_handed_off(with_path, tmp.path()), 0);
    EXPECT_EQ(testutil::read_file(swap.root + "/VERSION"), "old");
    EXPECT_EQ(testutil::read_file(report), "old 0\n");
    EXPECT_TRUE(swap.leftovers().empty()) << swap.leftovers().front();
    ::unlink(report.c_str());
  }
}

// A user other than root may not remove a folder they may not write or search. An old
// installation holding such folders (an earlier build unpacked an archive's mode-0000 folder as
// it was) is made removable and goes; one that cannot go at all (a folder of another owner in it)
// stays beside the installation under a name that marks it for the next start, and the new build
// starts all the same.
TEST(SwapScript, AnOldTreeThatResistsRemovalNeverHoldsTheNewBuildBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swap as user nobody";
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  testutil::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const struct {
    const char* what;
    bool removable;
  } cases[] = {{"folders without owner rights", true}, {"a folder of another owner", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = tmp / c.what;
    fsutil::make_dirs(base, 0755);
    const std::string report = base + "/report";
    Swap swap(base, "bin", report);
    fsutil::make_dirs(swap.root + "/lib/sub");
    testutil::write_file(swap.root + "/lib/sub/x.so", "so");
    ASSERT_EQ(testutil::run({"chown", "-R", "65534:65534", base}).status, 0);
    if (!c.removable) {
      fsutil::make_dirs(swap.root + "/locked");
      testutil::write_file(swap.root + "/locked/f", "root's");
    }
    ASSERT_EQ(::chmod((swap.root + "/lib/sub").c_str(), 0), 0);
    ASSERT_EQ(::chmod((swap.root + "/lib").c_str(), 0), 0);

    ASSERT_EQ(run_handed_off(swap.script(), base, {}, "", /*as_nobody=*/true), 0);
    EXPECT_EQ(testutil::read_file(swap.root + "/VERSION"), "new");
    EXPECT_EQ(testutil::read_file(report), "new 0\n");
    const std::vector<std::string> left = swap.leftovers();
    if (c.removable) {
      EXPECT_TRUE(left.empty()) << left.front();
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].starts_with("pellam-update-") && left[0].ends_with(".left")) << left[0];
    }
  }
}

// The program ends, but the launcher that started it never reaps it: the swap goes on once the
// program has ended rather than waiting out its whole bound for the zombie. The relaunch line runs
// in the script's shell and reports how many steps the wait took.
TEST(SwapScript, AStarterEndedButNotReapedCountsAsGone) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  testutil::TempDir tmp;
  const std::string report = tmp / "report";
  Swap swap(tmp.path(), "bin", report);
  const auto script = [&] {
    return swap_script(swap.root, swap.extracted,
                       "echo \"$i\" > " + shell_quote(tmp / "steps") + "; exec " + shell_quote(swap.root + "/Korrin"),
                       "rm -rf " + shell_quote(swap.staging));
  };
  ASSERT_EQ(run_handed_off(script, tmp.path(), {}, report), 0);
  EXPECT_EQ(testutil::read_file(report), "new 0\n");
  EXPECT_EQ(testutil::read_file(report + ".starter"), "Z") << "the starter was still unreaped at the relaunch";
  EXPECT_LT(std::stoi(testutil::read_file(tmp / "steps")), SWAP_WAIT_STEPS) << "the wait ran out its bound";
  EXPECT_TRUE(swap.leftovers().empty());
}

// The script touches nothing while the process that started it still runs, and runs in a session
// of its own with the standard streams only, though that process holds a descriptor open without
// close-on-exec (a lock socket opened carelessly). The starter's name reads like a zombie's state
// to a reader that splits its /proc stat at the first ")".
TEST(SwapScript, WaitsForItsStarterInASessionOfItsOwnWithOnlyTheStandardStreams) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  testutil::TempDir tmp;
  const std::string report = tmp / "report";
  Swap swap(tmp.path(), "bin", report);
  const std::string probe = tmp / "probe";
  // find writes its list itself: a redirection would show the shell's own saved descriptor.
  const std::string relaunch = "find /proc/$$/fd -mindepth 1 -fprintf " + shell_quote(probe + ".fds") +
                               " '%f\\n'; cut -d' ' -f6 /proc/$$/stat > " + shell_quote(probe + ".sid") +
                               "; echo $$ > " + shell_quote(probe + ".pid");
  const auto script = [&] {
    return swap_script(swap.root, swap.extracted, relaunch, "rm -rf " + shell_quote(swap.staging));
  };
  // Inheritable on purpose; the starter gets it across its fork.
  const fsutil::Fd careless(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(careless.valid());
  ASSERT_EQ(run_handed_off(script, tmp.path(),
                           [&] {
                             ::prctl(PR_SET_NAME, "Korrin) Z (x", 0, 0, 0);
                             std::this_thread::sleep_for(400ms);
                             const bool intact = testutil::read_file(swap.root + "/VERSION") == "old";
                             testutil::write_file(probe + ".starter", intact ? "intact" : "changed");
                           }),
            0);
  EXPECT_EQ(testutil::read_file(probe + ".starter"), "intact");
  EXPECT_EQ(testutil::read_file(swap.root + "/VERSION"), "new");
  std::istringstream listed(testutil::read_file(probe + ".fds"));
  std::set<std::string> fds;
  for (std::string fd; std::getline(listed, fd);) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(testutil::read_file(probe + ".sid"), testutil::read_file(probe + ".pid"));
}

}  // namespace
}  // namespace core::updater
