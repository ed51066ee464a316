// The last step of an update as the user meets it: from the hand-off to the swap script until the
// relaunched program's page has loaded, against a plain start of the same program to its page.
//   bench_update_relaunch [RUNS] [MB]
// The installation is the built Korrin with its packaged files and the test page, padded to MB
// megabytes (default 200); the new build is a copy of it in a pellam-update- folder beside it, as
// the Linux apply leaves it (made before each timed swap, not timed). Timed in turns (A B A B):
//   plain  Korrin started from the installation, until its log says "page loaded"
//   swap   a child process builds the swap script, starts it detached and ends, as apply ends the
//          program; until the relaunched program's log says "page loaded"
// Each program is ended once its page has loaded. Runs in a network namespace of its own (root):
// the program's lock is a fixed loopback port. Goal: the swap's median within 1.5x the plain one.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "core/updater/apply.h"
#include "core/updater/swap.h"
#include "support/bench_util.h"
#include "support/reaper.h"
#include "support/test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using core::updater::shell_quote;

struct Setup {
  std::string parent, root, home, log;
};

bool run_ok(const std::vector<std::string>& argv) { return testutil::run(argv).status == 0; }

// Waits for "page loaded" in the log after `offset` bytes; false after 60 s.
bool page_loaded(const std::string& log, size_t offset) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    if (testutil::exists(log)) {
      const std::string text = testutil::read_file(log);
      if (text.size() > offset && text.find("  page loaded: ", offset) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

size_t log_size(const std::string& log) { return testutil::exists(log) ? testutil::read_file(log).size() : 0; }

void end_process(pid_t pid, const testutil::OrphanReaper& reaper) {
  ::kill(pid, SIGTERM);
  if (!reaper.wait(pid, std::chrono::seconds(30))) {
    ::kill(pid, SIGKILL);
    reaper.wait(pid, std::chrono::seconds(30));
  }
}

// Plain start: spawn to page loaded. -1 on failure.
double plain_start(const Setup& s, const testutil::OrphanReaper& reaper) {
  const size_t offset = log_size(s.log);
  const std::string exe = s.root + "/Korrin";
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  const bool loaded = page_loaded(s.log, offset);
  const double t = testutil::seconds_since(t0);
  end_process(pid, reaper);
  return loaded ? t : -1;
}

// Hand-off to page loaded of the relaunched program. -1 on failure.
double swap_start(const Setup& s, const testutil::OrphanReaper& reaper) {
  const std::string staging = core::updater::make_update_folder(s.parent);
  if (!run_ok({"/bin/cp", "-a", s.root, staging + "/bin"})) return -1;
  const size_t offset = log_size(s.log);
  const auto t0 = Clock::now();
  const pid_t starter = ::fork();
  if (starter == 0) {
    const std::string script = core::updater::swap_script(
        s.root, staging + "/bin", "exec " + shell_quote(s.root + "/Korrin"), "rm -rf " + shell_quote(staging));
    try {
      core::updater::spawn_detached(script);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(starter, &status, 0);
  const bool loaded = page_loaded(s.log, offset);
  const double t = testutil::seconds_since(t0);
  for (pid_t pid : reaper.adopted_session_leaders()) end_process(pid, reaper);
  return loaded && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const long megabytes = argc > 2 ? std::atol(argv[2]) : 200;
  if (!testutil::enter_private_network()) {
    std::fprintf(stderr, "needs root: the program's lock port wants a network namespace of its own\n");
    return 2;
  }
  testutil::OrphanReaper reaper;
  testutil::TempDir tmp;
  Setup s{tmp / "inst", tmp / "inst/bin", tmp / "home", tmp / "home/.korrin/startup.log"};
  const std::string bin = KORRIN_BIN_DIR;
  core::fsutil::make_dirs(s.root + "/ui");
  core::fsutil::make_dirs(s.home);
  if (!run_ok({"/bin/cp", bin + "/Korrin", bin + "/VERSION", bin + "/BUILD_ENV", bin + "/cacert.pem", s.root}) ||
      !run_ok({"/bin/cp", "-r", std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/ui/dist", s.root + "/ui/dist"}) ||
      !run_ok({"/bin/sh", "-c", "head -c " + std::to_string(megabytes) + "M /dev/urandom > \"$0\"", s.root + "/padding.bin"})) {
    std::fprintf(stderr, "cannot set the installation up\n");
    return 1;
  }
  ::setenv("HOME", s.home.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("KORRIN_UPDATE_URL", "https://127.0.0.1:9", 1);  // a channel that refuses at once, both alike
  const std::string du = testutil::run({"/usr/bin/du", "-sm", s.root}).out;

  std::vector<double> plain, swapped, ratios;
  plain_start(s, reaper);  // warm the page cache and the toolkit's own caches once
  for (int i = 0; i < runs; ++i) {
    const double a = plain_start(s, reaper);
    const double b = swap_start(s, reaper);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a start did not reach its loaded page (run %d)\n", i + 1);
      return 1;
    }
    plain.push_back(a);
    swapped.push_back(b);
    ratios.push_back(b / a);
  }
  std::printf("installation: %s", du.c_str());
  std::printf("page loaded, median of %d: plain start %.3f s, hand-off to relaunched %.3f s, ratio %.2f (goal < 1.50)\n",
              runs, testutil::median(plain), testutil::median(swapped), testutil::median(ratios));
  return 0;
}
