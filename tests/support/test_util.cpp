/*
 * Supports the tests with scoped changes to process state, small file and data helpers, and ways
 * to run code or programs in other processes. The scoped types save the old state when built and
 * put it back when destroyed. Started launches a program with its output sent to files, and run is
 * its launch-and-wait form. The rerun functions start the test binary again for the current test
 * alone, with an environment variable that tells the new process which role it plays. report_rerun
 * then turns that process's result into this test's own.
 */
#include "support/test_util.h"

#include <arpa/inet.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/mime.h"
#include "core/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korrin-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Errors go to ec and are dropped, since a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the iterator advances, because advancing is what opens this
    // folder. Symbolic links are passed over, as chmod would follow them to a folder outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// An empty old_ means the variable was not set, which differs from set to "": the destructor
// unsets it in the first case and restores the empty text in the second.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// HOME takes the temporary folder's path, so dir_ has to be built before env_.
ScopedHome::ScopedHome() : env_("HOME", dir_.path()) {}

// The C library keeps the zone it last read, so changing TZ needs a tzset to take hold.
ScopedTimeZone::ScopedTimeZone(const std::string& zone) : env_("TZ", zone) { ::tzset(); }
// This has to run after env_ has put TZ back. The body of ~ScopedTimeZone could not do that,
// because it runs before the members are destroyed.
ScopedTimeZone::Reapply::~Reapply() { ::tzset(); }

ScopedMimeTypes::ScopedMimeTypes(std::vector<std::string> extensions) {
  for (auto& ext : extensions) {
    // The type is looked up before ext is moved away. An extension with no known type is saved as
    // such, and the destructor then removes whatever the test registered for it.
    auto type = core::mime::guess_type("x" + ext);
    saved_.emplace_back(std::move(ext), std::move(type));
  }
}

ScopedMimeTypes::~ScopedMimeTypes() {
  for (const auto& [ext, type] : saved_) {
    if (type)
      core::mime::add_type(*type, ext);
    else
      core::mime::remove_type(ext);
  }
}

ScopedProgramPath::ScopedProgramPath(const std::string& argv0) : old_(core::paths::set_program_path(argv0)) {}
ScopedProgramPath::~ScopedProgramPath() { core::paths::set_program_path(old_); }

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever TZ says. The struct counts years from 1900 and months
  // from 0, hence the subtractions above.
  return ::timegm(&tm);
}

struct sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Only core::ValueError is turned into text; other exceptions pass through to the test.
std::string value_error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

std::string thrown_repr(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return core::repr(e);
  }
  return "(no error)";
}

// Takes two digits at a time: "0aff" gives the bytes 10 and 255. An odd digit at the end is
// ignored, and a pair that does not start with a number makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Two levels around "1" give "[[1]]".
std::string nested_json(int levels, std::string_view inner) {
  const auto n = static_cast<size_t>(levels);
  std::string out;
  out.reserve(2 * n + inner.size());
  out.append(n, '[').append(inner).append(n, ']');
  return out;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << data;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link with no target counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries_starting_with(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

bool drop_from_page_cache(const std::string& path) {
  core::fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Dirty pages cannot be dropped, so the data is written to disk first. The call is advice to the
  // kernel: true means it was accepted.
  return fd.valid() && ::fdatasync(fd.get()) == 0 && ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) == 0;
}

unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps the set-id and sticky bits beside the permissions. Symbolic links are followed,
  // and a path that cannot be examined gives 0.
  return st.st_mode & 07777;
}

int exit_status_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // This value stays when body throws. The exception is swallowed so that the child does not
    // unwind into its copy of the test, and _exit then skips exit handlers and buffered output
    // inherited from the parent.
    int status = 125;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The order matters: changing groups needs root, which setuid gives up for good.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

int exit_status_as_nobody(const std::function<int()>& body) {
  return exit_status_in_child([&] {
    // A process that is not root runs body as the user it already is.
    if (::geteuid() == 0 && !become_nobody()) return 125;
    return body();
  });
}

// Starts the waits on threads of their own and sorts the answers by whether they came before
// end_rest was first called. With started 5 and first 2 it holds off until two calls have answered
// or 30 seconds have passed, then takes all that are ready as early, which can be more than two.
WaitAnswers answers_of_parked_waits(std::size_t started, std::size_t first,
                                    const std::function<std::string(double timeout)>& wait,
                                    const std::function<void()>& end_rest) {
  using namespace std::chrono_literals;
  std::vector<std::future<std::string>> calls;
  // The timeout is so large that a wait ends only through an answer. std::launch::async gives each
  // call its own thread; a deferred call would never become ready.
  for (std::size_t i = 0; i < started; ++i) calls.push_back(std::async(std::launch::async, [&] { return wait(1e308); }));
  auto answered = [](std::future<std::string>& call) { return call.wait_for(0s) == std::future_status::ready; };
  auto count = [&] { return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), answered)); };
  for (auto limit = std::chrono::steady_clock::now() + 30s; count() < first && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(1ms);
  WaitAnswers out;
  std::vector<bool> early(calls.size());
  // get() empties a future, and asking an empty one for its state is undefined, so early and
  // valid() keep the later loop away from those already taken.
  for (std::size_t i = 0; i < calls.size(); ++i)
    if ((early[i] = answered(calls[i]))) out.early.push_back(calls[i].get());
  while (out.early.size() + out.late.size() < calls.size()) {
    // end_rest is called again on each round until every call has answered, so it must bear
    // repetition. This loop has no time limit: a wait that end_rest does not end keeps it going.
    end_rest();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (!early[i] && calls[i].valid() && answered(calls[i])) out.late.push_back(calls[i].get());
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

// Plants a link to another file at `at`, runs act and checks that the other file kept its content
// and mode. This catches code that writes through an existing name instead of replacing it.
void expect_untouched_through_links(const std::string& at, const std::function<void()>& act) {
  TempDir other;
  const std::string victim = other / "victim";
  const struct {
    const char* name;
    int (*plant)(const char* target, const char* at);
  } kinds[] = {{"link", ::symlink}, {"hard link", ::link}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each round starts from a fresh victim, so what one kind of link let through does not blur
    // the next.
    write_file(victim, "precious\n");
    ::chmod(victim.c_str(), 0644);
    ::unlink(at.c_str());
    // A hard link needs both names on one file system, so `at` must share one with the temporary
    // folder.
    ASSERT_EQ(kind.plant(victim.c_str(), at.c_str()), 0) << at;
    act();
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_EQ(file_mode(victim), 0644u);
  }
}

namespace {
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

// Output goes to files rather than pipes, so a program that prints a lot never blocks while nobody
// is reading.
Started::Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd)
    : io_(std::make_unique<TempDir>()) {
  const std::string out_path = *io_ / "out", err_path = *io_ / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so the output files are opened before the folder changes.
  // A relative program path with a slash is then resolved from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  // "A=1" replaces the inherited A, while a bare "A" removes it. The "=" is part of the compared
  // key, so "PATH" leaves "PATH_X" alone.
  for (const auto& kv : env) {
    const bool unset = kv.find('=') == std::string::npos;
    const std::string key = unset ? kv + "=" : kv.substr(0, kv.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    if (!unset) envs.push_back(kv);
  }
  // These arrays point into argv and envs, which must stay unchanged until the spawn returns.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data())
               : ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // With pid_ at -1, wait() returns at once and the destructor has nothing to kill; the reason is
  // left in err as if the program had printed it.
  if (rc != 0) {
    pid_ = -1;
    result_.err = std::strerror(rc);
  }
}

Started::~Started() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting after the kill reaps the child, which would otherwise remain a zombie.
  wait();
}

const RunResult& Started::wait() {
  // Once the child is reaped, or if it never started, the stored result is returned, so repeated
  // calls are fine.
  if (pid_ <= 0) return result_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The files are read only after the program has ended, so all it wrote itself is there.
  const core::fsutil::Fd fo(::open((*io_ / "out").c_str(), O_RDONLY | O_CLOEXEC));
  const core::fsutil::Fd fe(::open((*io_ / "err").c_str(), O_RDONLY | O_CLOEXEC));
  result_.out = drain(fo.get());
  result_.err = drain(fe.get());
  return result_;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
  Started started(argv, env, cwd);
  // The result is copied out before started, and with it the output folder, is destroyed.
  return started.wait();
}

}  // namespace testutil

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace testutil {
bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const core::fsutil::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool ok = ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  return ok && ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0;
}

namespace {
constexpr const char* kNetMarker = "KORRIN_TEST_NET_NS";
constexpr const char* kNoNet = "korrin-test: no private network namespace here (needs root)";
}  // namespace

void report_rerun(const RunResult& r, const std::string& where) {
  const std::string out = r.out + r.err;
  // A skipped test exits with 0, so the text is searched for gtest's mark to keep a skip from
  // passing as a success. GTEST_SKIP returns from this function only; the caller goes on.
  if (r.status == 0 && out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(r.status, 0) << where << ":\n" << out;
}

bool in_private_network() {
  const char* v = std::getenv(kNetMarker);
  if (!v || std::string(v) != "1") return false;
  // Being static, the namespace is entered once per process, however often this is asked.
  static const bool entered = enter_private_network();
  if (!entered) {
    // Said once, the test is skipped in the parent.
    std::printf("%s\n", kNoNet);
    // _Exit flushes nothing, so the line that the parent looks for must be pushed out first.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return true;
}

void rerun_in_private_network() {
  const RunResult r = rerun_current_test({}, kNetMarker);
  // The rerun exits with 0 when it gets no namespace, so this line has to be checked before the
  // status is taken for a pass.
  if (r.status == 0 && r.out.find(kNoNet) != std::string::npos) GTEST_SKIP() << kNoNet;
  report_rerun(r, "inside a private network namespace");
}

}  // namespace testutil

#include <gtest/gtest.h>

namespace testutil {
namespace {
constexpr const char* kAloneVar = "KORRIN_TEST_ALONE";

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

// Must be called from within a running test, whose name becomes the filter "Suite.Name". The
// wrapper's words go in front, so it is the program started and gets the test binary as its
// arguments.
RunResult rerun_current_test(const std::vector<std::string>& wrapper, const std::string& marker) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = wrapper;
  argv.push_back(self_exe());
  argv.push_back("--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name());
  argv.push_back("--gtest_color=no");
  return run(argv, {marker + "=1"});
}

// True in the rerun made by rerun_in_own_process, and also when the filter selected a single test,
// where no rerun is needed.
bool alone_in_process() {
  const char* v = std::getenv(kAloneVar);
  return (v && std::string(v) == "1") || ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
}

void rerun_in_own_process() { report_rerun(rerun_current_test({}, kAloneVar), "in a process of its own"); }

}  // namespace testutil

namespace testutil {

::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << part << "\nin:\n" << text;
    // The next search starts behind this match, so parts cannot overlap: "a", "a" is found in "a b
    // a" at 0 and 4, but not in "a b".
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testutil
