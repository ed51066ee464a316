// The start-up sequence of the real program, started as the system starts it: callback URLs on the
// command line handed to the running instance, a duplicate launch that passes on a reset link, a
// cold launch that keeps its reset link for the page, and a start that fails inside the guarded
// block. Each test runs in a network namespace of its own (root only), since the program's lock is
// a fixed loopback port; the running instance shows the callback test page, which reports what
// reached it and closes its window when everything expected has arrived.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "core/updater/manifest.h"
#include "support/installed_program.h"
#include "support/no_tcp_diag.h"

namespace {

const std::string kDash = "\xE2\x80\x94";

// Secrets of the URLs below: none may reach the log or the programs' output in any form.
const char* const kSecrets[] = {"OIDsecret1", "CODEsecret1", "TESLAsecret1", "TESLAsecret2", "APPLEsecret1"};

void expect_no_secret(const std::string& text, const std::string& where) {
  for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Installed with the callback page and `callbacks` as its callbacks.json; no VERSION file, so a
// normal launch says it skips the update check.
std::unique_ptr<testutil::InstalledProgram> install(const std::string& callbacks) {
  auto korrin = std::make_unique<testutil::InstalledProgram>(KORRIN_BIN_DIR, std::vector<std::string>{"cacert.pem"},
                                                             KORRIN_CALLBACKS_BUNDLE);
  if (korrin->ok()) testutil::write_file(korrin->bin() + "/ui/dist/callbacks.json", callbacks);
  return korrin;
}

// Every process of it on a kernel with TCP socket diagnostics, or (`env` holding the preload of
// support/no_tcp_diag.h) on one without them, where the page's file server, the relay, the
// hand-off and the lock's check read the kernel's tables instead.
void running_instance_takes_the_callbacks_of_later_launches(const std::vector<std::string>& env) {
  auto korrin = install(R"({"reset": {"oid": "OIDsecret1", "resetPassCode": "CODEsecret1", "username": "a@b.example"},
                            "tesla": {"auth": "TESLAsecret1"}})");
  ASSERT_TRUE(korrin->ok());
  auto first = korrin->start({}, env);
  ASSERT_TRUE(korrin->wait_for_log("korrin-callbacks: waiting")) << korrin->log();

  struct Launch {
    std::vector<std::string> args;
    std::string logged;  // the launch's own line
  } launches[] = {
      // Apple and Tesla on one command line: only the Apple URL goes (the Tesla one would be
      // taken by the page's wait and differ from what it expects).
      {{"pellam://app-open?auth=TESLAsecret2", "signinwithapple://callback?code=APPLEsecret1&state=s1"},
       "  forwarding signinwithapple:// callback to running instance: "
       "signinwithapple://callback?code=***&state=s1\n"},
      // Longer than the relay takes: refused there, and the launch still ends with status 0.
      {{"signinwithapple://callback?state=" + std::string(100000, 'x')},
       "  forwarding signinwithapple:// callback to running instance: signinwithapple://callback?state=xxx"},
      // Encoded one level too deep, as the system may hand it over.
      {{"pellam://app-open%3Fauth%3DTESLAsecret1"},
       "  forwarding pellam://app-open (Tesla linking) callback to running instance: pellam://app-open?auth=***\n"},
      // A reset link takes the lock test first: a duplicate launch that passes it on.
      {{"pellam://app-open?oid%3DOIDsecret1%26resetPassCode%3DCODEsecret1%26username%3Da%2540b.example"},
       "  another instance is already running " + kDash + " duplicate launch, exiting\n"},
  };
  for (const auto& launch : launches) {
    std::vector<std::string> argv = {korrin->exe()};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    const auto r = korrin->run(argv, env, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(korrin->log().find(launch.logged), std::string::npos) << launch.logged << "\n" << korrin->log();
    expect_no_secret(r.out + r.err, "a later launch's output");
  }

  const auto& r = first->wait();
  const std::string log = korrin->log();
  EXPECT_EQ(r.status, 0) << r.err << log;
  // The relay's files went when it ended: their port is anyone's to take from then on.
  for (const char* name : {"apple_callback.port", "apple_callback.token"})
    EXPECT_FALSE(testutil::exists(korrin->home() + "/.korrin/" + name)) << name;
  EXPECT_TRUE(testutil::in_order(log, {
      "  [oauth_bridge] callback relay listening on 127.0.0.1:",
      "  ui bundle: " + korrin->bin() + "/ui/dist/index.html exists=True\n",
      "  no bundled VERSION file " + kDash + " skipping update check\n",
      "  window created; starting event loop\n",
      "korrin-callbacks: waiting",
      "  [oauth_bridge] delivered callback: 'signinwithapple://callback?code=***&state=s1'\n",
      "  [oauth_bridge] callback relay refused a request (413): Content-Length out of range\n",
      "  [oauth_bridge] delivered Tesla callback: 'pellam://app-open?auth=***'\n",
      "  forwarding pellam://app-open (reset-password) callback to running instance: "
      "pellam://app-open?oid=***&resetPassCode=***&username=a@b.example\n",
      "  [oauth_bridge] delivered reset-password callback: "
      "'pellam://app-open?oid=***&resetPassCode=***&username=a@b.example'\n",
      "  event loop exited cleanly\n",
  }));
  EXPECT_NE(log.find("korrin-callbacks: reset matches keys=oid,resetPassCode,username"), std::string::npos) << log;
  EXPECT_NE(log.find("korrin-callbacks: tesla matches keys=auth"), std::string::npos) << log;
  EXPECT_EQ(count(log, "(Tesla linking) callback to running instance"), 1u) << log;
  // A hand-off never tries the lock; only the reset link's launch did.
  EXPECT_EQ(count(log, "duplicate launch"), 1u) << log;
  expect_no_secret(log, "the log");
  expect_no_secret(r.out + r.err, "the running instance's output");
  // The kernel's tables told whose every connection was: nothing was served or sent unchecked.
  EXPECT_EQ(log.find("socket tables cannot be read"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused a connection"), std::string::npos) << log;
}

TEST(Startup, RunningInstanceTakesTheCallbacksOfLaterLaunches) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  running_instance_takes_the_callbacks_of_later_launches({});
}

// A kernel without TCP socket diagnostics answers every question about a socket with ENOENT, as
// it does when there is no such socket: the page must still load, and its callbacks arrive.
TEST(Startup, WithoutTcpSocketDiagnosticsTheRunningInstanceTakesTheCallbacksOfLaterLaunches) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  running_instance_takes_the_callbacks_of_later_launches({testutil::no_tcp_diag_preload()});
}

// A reset link clicked while nothing runs starts the program: the link is in its slot when the page
// first polls, and the update check is skipped (nothing would say "skipping update check").
TEST(Startup, ColdLaunchWithAResetLinkHandsItToThePageAndSkipsTheUpdateCheck) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  auto korrin = install(R"({"reset": {"oid": "OIDsecret1", "resetPassCode": "CODEsecret1"}})");
  ASSERT_TRUE(korrin->ok());
  const auto r = korrin->run({korrin->exe(), "pellam://app-open?oid=OIDsecret1&resetPassCode=CODEsecret1"}, {}, false);
  const std::string log = korrin->log();
  EXPECT_EQ(r.status, 0) << r.err << log;
  EXPECT_TRUE(testutil::in_order(log, {
      "  [oauth_bridge] callback relay listening on 127.0.0.1:",
      "  pre-delivering pellam://app-open (reset-password) callback from this launch: "
      "pellam://app-open?oid=***&resetPassCode=***\n",
      "  [oauth_bridge] delivered reset-password callback: 'pellam://app-open?oid=***&resetPassCode=***'\n",
      "  window created; starting event loop\n",
      "korrin-callbacks: reset matches keys=oid,resetPassCode polls=1",
      "  event loop exited cleanly\n",
  }));
  EXPECT_EQ(log.find("update check"), std::string::npos) << log;
  EXPECT_EQ(log.find("duplicate launch"), std::string::npos) << log;
  expect_no_secret(log + r.out + r.err, "the log or output");
}

// The processes running the program `exe`.
std::vector<std::string> pids_of(const std::string& exe) {
  std::vector<std::string> pids;
  for (const auto& proc : testutil::entries_starting_with("/proc", "")) {
    const std::string pid = proc.substr(6);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (core::fsutil::real_path(proc + "/exe").value_or("") == core::fsutil::real_path(exe).value_or(exe))
      pids.push_back(pid);
  }
  return pids;
}

// A reset link that starts the program is on its command line, which every local user can read in
// /proc/<pid>/cmdline, only until start-up has read it: not while the program runs.
TEST(Startup, AResetLinkIsGoneFromTheCommandLineOfTheRunningProgram) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  auto korrin = install(R"({"reset": {"oid": "OIDsecret1", "resetPassCode": "CODEsecret1"},
                            "tesla": {"auth": "TESLAsecret1"}})");
  ASSERT_TRUE(korrin->ok());
  auto running = korrin->start({korrin->exe(), "pellam://app-open?oid=OIDsecret1&resetPassCode=CODEsecret1"});
  // The page has its link and now waits for the Tesla return: the program is well under way.
  ASSERT_TRUE(korrin->wait_for_log("korrin-callbacks: reset matches keys=oid,resetPassCode")) << korrin->log();
  const std::vector<std::string> pids = pids_of(korrin->exe());
  ASSERT_EQ(pids.size(), 1u);
  const auto seen = testutil::run({"runuser", "-u", "nobody", "--", "cat", "/proc/" + pids[0] + "/cmdline"});
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_EQ(seen.out.rfind(korrin->exe() + '\0', 0), 0u) << seen.out;  // nobody did read it
  for (const char* secret : {"OIDsecret1", "CODEsecret1", "app-open"})
    EXPECT_EQ(seen.out.find(secret), std::string::npos) << secret;

  // The Tesla return lets the page finish and close its window.
  EXPECT_EQ(korrin->run({korrin->exe(), "pellam://app-open?auth=TESLAsecret1"}, {}, false).status, 0);
  const auto& r = running->wait();
  EXPECT_EQ(r.status, 0) << r.err << korrin->log();
  EXPECT_NE(korrin->log().find("korrin-callbacks: tesla matches keys=auth"), std::string::npos) << korrin->log();
}

// Waits for the program `exe` to be gone. When it is still there after `seconds`, a reader stuck on
// the FIFO `fifo` is let go (a writer opens it) and false comes back.
bool ends_without_waiting_on(const std::string& exe, const std::string& fifo, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pids_of(exe).empty()) {
    if (std::chrono::steady_clock::now() > until) {
      const core::fsutil::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A signal (a plain kill, Ctrl-C, the session's end) ends the running program as closing its
// window does: the event loop quits, the usual end runs, the relay's files go and the status is 0.
// What was planted at their names meanwhile (a FIFO, a link) is neither waited on nor followed.
TEST(Startup, AQuitSignalEndsTheProgramAsClosingItsWindowDoes) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  const struct {
    int signal;
    const char* name;
    bool planted;  // a FIFO at the port file's name, a link at the token file's
  } cases[] = {{SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", false}, {SIGHUP, "SIGHUP", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page waits for a Tesla return that never comes: the window stays open.
    auto korrin = install(R"({"tesla": {"auth": "TESLAsecret1"}})");
    ASSERT_TRUE(korrin->ok());
    auto running = korrin->start();
    ASSERT_TRUE(korrin->wait_for_log("korrin-callbacks: waiting")) << korrin->log();
    const std::string port = korrin->home() + "/.korrin/apple_callback.port";
    const std::string token = korrin->home() + "/.korrin/apple_callback.token";
    const std::string copy = korrin->dir() + "/token-copy";
    if (c.planted) {
      testutil::write_file(copy, testutil::read_file(token));
      ASSERT_EQ(::unlink(port.c_str()), 0);
      ASSERT_EQ(::mkfifo(port.c_str(), 0600), 0);
      ASSERT_EQ(::unlink(token.c_str()), 0);
      ASSERT_EQ(::symlink(copy.c_str(), token.c_str()), 0);
    }
    const std::vector<std::string> pids = pids_of(korrin->exe());
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(std::stoi(pids[0]), c.signal), 0);
    EXPECT_TRUE(ends_without_waiting_on(korrin->exe(), port, 60)) << "its end waited on the FIFO";
    const auto& r = running->wait();
    const std::string log = korrin->log();
    EXPECT_EQ(r.status, 0) << r.err << log;
    EXPECT_TRUE(testutil::in_order(log, {
        "  window created; starting event loop\n",
        "korrin-callbacks: waiting",
        "  " + std::string(c.name) + " received " + kDash + " ending as when the window closes\n",
        "  event loop exited cleanly\n",
    }));
    struct stat st {};
    if (!c.planted) {
      EXPECT_FALSE(testutil::exists(port));
      EXPECT_FALSE(testutil::exists(token));
      continue;
    }
    // Not the relay's files: they stay as they were planted, and the link's target is untouched.
    ASSERT_EQ(::lstat(port.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(token.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(testutil::exists(copy));
  }
}

// Hand-offs while no instance runs, and hostile arguments: each ends with status 0 after its line,
// the failed forward logged; the log stays one line per message and free of secrets.
TEST(Startup, HandOffsWithoutARunningInstanceEndWithStatusZero) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  auto korrin = install("{}");
  ASSERT_TRUE(korrin->ok());
  const std::string data = korrin->home() + "/.korrin";
  const struct {
    std::string arg;
    std::string port_file;  // written before the launch; empty: none
    std::vector<std::string> logged;
  } cases[] = {
      {"signinwithapple://callback?code=APPLEsecret1",
       "",
       {"  forwarding signinwithapple:// callback to running instance: signinwithapple://callback?code=***\n",
        "  [oauth_bridge] forward failed, no relay port file: OSError('"}},
      // A port file left by an instance that has ended.
      {"pellam://app-open?auth=TESLAsecret1",
       "1",
       {"  forwarding pellam://app-open (Tesla linking) callback to running instance: pellam://app-open?auth=***\n",
        "  [oauth_bridge] forward to relay port 1 failed: "}},
      {"pellam://app-open?auth=TESLAsecret2",
       "not a port",
       {"  [oauth_bridge] forward failed, no relay port file: ValueError(\"relay port file holds no port number: "
        "'not a port'\")\n"}},
      // A line break in the URL cannot forge a line of the log.
      {"signinwithapple://callback?state=x\n2020-01-01T00:00:00  STARTUP FAILED: forged",
       "",
       {"callback to running instance: signinwithapple://callback?state=x\\n2020-01-01T00:00:00  STARTUP FAILED: forged\n"}},
      // Bytes that are not UTF-8, in a secret too.
      {"signinwithapple://callback?code=\xFF\xFE" "APPLEsecret1&state=\xC3",
       "",
       {"  forwarding signinwithapple:// callback to running instance: signinwithapple://callback?code=***&state=\xEF\xBF\xBD\n"}},
  };
  for (const auto& c : cases) {
    core::fsutil::make_dirs(data);
    if (c.port_file.empty())
      ::unlink((data + "/apple_callback.port").c_str());
    else
      testutil::write_file(data + "/apple_callback.port", c.port_file);
    testutil::write_file(data + "/apple_callback.token", "0123abcd");
    const auto r = korrin->run({korrin->exe(), c.arg}, {}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = korrin->log();
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    expect_no_secret(r.out + r.err, "the output");
  }
  const std::string log = korrin->log();
  expect_no_secret(log, "the log");
  EXPECT_EQ(log.find("\n2020-01-01"), std::string::npos) << log;
  EXPECT_EQ(log.find("duplicate launch"), std::string::npos) << log;
  EXPECT_EQ(log.find("window created"), std::string::npos) << log;
}

// An error inside the guarded block (here the relay cannot write its port file) ends the start:
// "STARTUP FAILED:" with the error and the step, the box's text in the log, status 1, no window.
TEST(Startup, ErrorInsideTheGuardedBlockFailsTheStart) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  auto korrin = install("{}");
  ASSERT_TRUE(korrin->ok());
  core::fsutil::make_dirs(korrin->home() + "/.korrin/apple_callback.port");
  const auto r = korrin->run({}, {}, false);
  const std::string log = korrin->log();
  EXPECT_EQ(r.status, 1) << r.err << log;
  EXPECT_TRUE(testutil::in_order(log, {
      "  STARTUP FAILED:\nOSError('",
      "')\n  while starting the callback relay\n",
      "  error box (shown on Windows only): Pellam Desktop " + kDash + " startup error\n"
      "Pellam Desktop could not start.\n\nPlease send this log file to the Pellam Desktop team:\n" +
          korrin->home() + "/.korrin/startup.log\n",
  }));
  EXPECT_EQ(log.find("window created"), std::string::npos) << log;
  EXPECT_NE(r.err.find("OSError('"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  while starting the callback relay"), std::string::npos) << r.err;
}

// An update channel that cannot answer delays nothing past the check's deadline: one line says
// the check failed and the installed build opens its window. One channel refuses at once; the
// other takes the connection and never says a word.
TEST(Startup, UnreachableUpdateChannelOnlyLogsItsFailure) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  auto korrin = install("{}");
  ASSERT_TRUE(korrin->ok());
  testutil::write_file(korrin->bin() + "/VERSION", "1.0.0\n");
  const core::fsutil::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = testutil::loopback_address(0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const struct {
    const char* what;
    std::string url;
  } channels[] = {
      {"refused", "https://127.0.0.1:1"},  // nothing listens there in this namespace
      {"silent", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
  };
  for (const auto& c : channels) {
    SCOPED_TRACE(c.what);
    ::unlink((korrin->home() + "/.korrin/startup.log").c_str());
    const auto r = korrin->run({}, {std::string(core::updater::UPDATE_URL_VARIABLE) + "=" + c.url}, false);
    const std::string log = korrin->log();
    EXPECT_EQ(r.status, 0) << r.err << log;
    EXPECT_TRUE(testutil::in_order(log, {
        "  ui bundle: ",
        "  [updater] update check failed, launching installed version: ",
        "  window created; starting event loop\n",
        "  page loaded: http://127.0.0.1:",
        "  event loop exited cleanly\n",
    }));
    EXPECT_EQ(log.find("skipping update check"), std::string::npos) << log;
    EXPECT_EQ(log.find("STARTUP FAILED"), std::string::npos) << log;
  }
}

// An offline update on the command line comes before any callback URL beside it: the URL is never
// forwarded, and the update's own failure decides the status.
TEST(Startup, OfflineUpdateComesBeforeTheHandOffs) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  auto korrin = install("{}");
  ASSERT_TRUE(korrin->ok());
  const std::string missing = korrin->home() + "/Korrin-9.tar.gz";
  const auto r = korrin->run({korrin->exe(), "signinwithapple://callback?code=APPLEsecret1", "--apply-update", missing},
                             {}, false);
  const std::string log = korrin->log();
  EXPECT_EQ(r.status, 1) << log;
  EXPECT_EQ(r.err, "Update failed: Update file not found: " + missing + "\n");
  EXPECT_NE(log.find("  --apply-update FAILED: UpdateError('Update file not found: " + missing + "')\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("forwarding"), std::string::npos) << log;
  expect_no_secret(log + r.out + r.err, "the log or output");
}

}  // namespace
