// Window start, the program's whole start-up, and bridge throughput.
//   bench_window_start [RUNS]     runs everything and prints the figures
//   bench_window_start toolkit    one start of our toolkit: prints "loaded" when the page is loaded
//   bench_window_start bare       one start of a bare Qt WebEngine window on the same page
//   bench_window_start roundtrips bridge calls per second with 1 and 16 calls in flight
// Start figures are whole processes, from spawn to the page reporting loaded, taken in turns (A B A B)
// so a drifting machine affects all alike. Goals: the toolkit's start within 1.2x the bare window;
// the installed Korrin, from spawn to "page loaded:" in its log (the callback relay, the lock, the
// update check), within 1.2x with its update channel refusing at once, and within 1.3x with a
// channel on loopback HTTPS that answers "current" (a signed manifest offering the installed
// version; the build with the test key, which the channel signs with). The program's runs need a
// network namespace of their own (root), since its lock is a fixed port.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/base64.h"
#include "core/bridge.h"
#include "core/fsutil.h"
#include "core/updater/manifest.h"
#include "platform/toolkit/toolkit.h"
#include "support/bench_util.h"
#include "support/ed25519_reference.h"
#include "support/https_server.h"
#include "support/installed_program.h"
#include "support/test_util.h"
#include "test_manifest_key.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const std::string PAGE = std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/ui/dist/index.html";

class Echo : public core::BridgeObject {
 public:
  std::vector<std::string> method_names() const override { return {"echo"}; }
  core::json call(const std::string&, const core::json& args) override { return args.at(0); }
};

[[noreturn]] void done(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
  ::_exit(0);
}

// A quiet toolkit with one window on the page, its bridge an echo object.
std::pair<std::unique_ptr<platform::toolkit::Toolkit>, std::shared_ptr<platform::toolkit::Window>> echo_window(
    int argc, char** argv) {
  static platform::toolkit::Logger quiet("webview", platform::toolkit::Level::warning);
  quiet.set_echo_to_stderr(false);
  auto tk = platform::toolkit::create_toolkit(argc, argv, quiet);
  static Echo api;
  platform::toolkit::WindowOptions o;
  o.title = "bench";
  o.url = PAGE;
  o.js_api = &api;
  o.width = 980;
  o.height = 760;
  auto w = tk->create_window(o);
  return {std::move(tk), std::move(w)};
}

int run_toolkit(int argc, char** argv) {
  auto [tk, w] = echo_window(argc, argv);
  w->on_loaded([] { done("loaded"); });
  tk->start({});
  return 1;
}

int run_bare(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  // A page that failed to load must not be timed as a start.
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) { done(ok ? "loaded" : "failed"); });
  view.resize(980, 760);
  view.load(QUrl::fromLocalFile(QString::fromStdString(PAGE)));
  view.show();
  return app.exec();
}

int run_roundtrips(int argc, char** argv) {
  auto [tk, w] = echo_window(argc, argv);
  std::atomic<bool> loaded{false};
  w->on_loaded([&] { loaded = true; });
  platform::toolkit::StartOptions s;
  s.func = [&] {
    while (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int inflight : {1, 16}) {
      // The page keeps `inflight` calls outstanding for two seconds and counts the answers.
      w->evaluate_js("window.__bench = null; (async () => { const end = performance.now() + 2000; let n = 0;"
                     "const lane = async () => { while (performance.now() < end) { await window.korrin.api.echo(n); n++; } };"
                     "const t0 = performance.now(); await Promise.all(Array.from({length: " +
                     std::to_string(inflight) + "}, lane)); window.__bench = n / ((performance.now() - t0) / 1000); })(); 0");
      platform::toolkit::json r;
      while ((r = w->evaluate_js("window.__bench")).is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::printf("bridge round trips, %2d in flight: %8.0f calls/s\n", inflight, r.get<double>());
    }
    std::fflush(stdout);
    ::_exit(0);
  };
  tk->start(s);
  return 1;
}

// Seconds from spawning `mode` to its "loaded" line.
double time_start(const char* self, const char* mode) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* args[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, &fa, nullptr, args, environ) != 0) return -1;
  ::close(fds[1]);
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return n > 0 && std::string_view(buf, n).starts_with("loaded") ? secs : -1;
}

// The installed program, started as a user starts it, with `env` added to its environment.
struct ProgramRun {
  const char* name;
  const testutil::InstalledProgram* korrin;
  std::vector<std::string> env;
  std::string check_line;  // what the update check must have logged, or the run is not counted
  double goal;             // ratio to the bare window
};

// A loopback HTTPS update channel whose signed manifest offers `version` for this machine.
struct CurrentChannel {
  testutil::TestCa ca;
  testutil::HttpsServer server{ca.issue({"IP:127.0.0.1"})};
  explicit CurrentChannel(const std::string& version) {
    const std::string manifest = R"({"sequence": 1, "platforms": {")" + core::updater::manifest_key() +
                                 R"(": {"version": ")" + version + R"(", "file": "Korrin-)" + version +
                                 R"(.tar.gz", "sha256": ")" + std::string(64, '0') + R"(", "size": 1}}})";
    server.route("/korrin-manifest.json", testutil::Reply::with_body(manifest));
    server.route("/korrin-manifest.json.sig",
                 testutil::Reply::with_body(core::base64::encode(
                     testutil::ed25519_ref::sign(testutil::unhex(testkey::SEED_HEX), manifest))));
  }
};

// Seconds from spawning the installed Korrin to "page loaded:" in its diagnostic log; -1 when it
// ends or falls silent first, or its log lacks `check_line`. The program is killed then: the next
// run needs its lock.
double time_korrin(const testutil::InstalledProgram& korrin, const std::vector<std::string>& env,
                   const std::string& check_line) {
  const std::string data = korrin.home() + "/.korrin";
  const std::string log_path = data + "/startup.log";
  ::unlink(log_path.c_str());
  core::fsutil::make_dirs(data);
  ::chmod(data.c_str(), 0700);
  const core::fsutil::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid() || ::inotify_add_watch(watch.get(), data.c_str(), IN_MODIFY | IN_CREATE) < 0) return -1;

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=")) vars.emplace_back(*e);
  vars.push_back("HOME=" + korrin.home());
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = korrin.exe();
  char* args[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return -1;

  double secs = -1;
  while (secs < 0) {
    struct pollfd p {watch.get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char events[4096];
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
    if (testutil::exists(log_path) && testutil::read_file(log_path).find("  page loaded: ") != std::string::npos)
      secs = testutil::seconds_since(t0);
    else if (::waitpid(pid, nullptr, WNOHANG) == pid)
      return -1;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (secs >= 0 && testutil::read_file(log_path).find(check_line) == std::string::npos) return -1;
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "toolkit") return run_toolkit(argc, argv);
  if (mode == "bare") return run_bare(argc, argv);
  if (mode == "roundtrips") return run_roundtrips(argc, argv);

  testutil::ScopedHome home;  // the web engine keeps its profile under HOME; the runs inherit it
  const int runs = std::max(argc > 1 ? std::atoi(argv[1]) : 7, 1);
  // The installed program: VERSION beside it, so it asks its update channel.
  const bool own_network = testutil::enter_private_network();
  const std::string bundle = std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/ui/dist";
  testutil::InstalledProgram korrin(KORRIN_BIN_DIR, {"cacert.pem", "BUILD_ENV"}, bundle);
  testutil::InstalledProgram testkey_korrin(KORRIN_BIN_DIR, {"BUILD_ENV"}, bundle, KORRIN_TESTKEY_PROGRAM);
  if (!korrin.ok() || !testkey_korrin.ok()) return 1;
  const std::string version = "1.0.0";
  testutil::write_file(korrin.bin() + "/VERSION", version + "\n");
  testutil::write_file(testkey_korrin.bin() + "/VERSION", version + "\n");
  std::unique_ptr<CurrentChannel> channel;
  std::vector<ProgramRun> programs;
  const std::string url_variable = std::string(core::updater::UPDATE_URL_VARIABLE) + "=";
  if (own_network) {
    // Nothing listens on port 1 in this namespace: the channel refuses at once.
    programs.push_back({"Korrin, channel refused", &korrin, {url_variable + "https://127.0.0.1:1"},
                        "[updater] update check failed, launching installed version: ", 1.2});
    channel = std::make_unique<CurrentChannel>(version);
    // The channel's CA is that installation's only trust.
    testutil::write_file(testkey_korrin.bin() + "/cacert.pem", channel->ca.cert_pem());
    programs.push_back({"Korrin, channel says current", &testkey_korrin, {url_variable + channel->server.url("")},
                        "[updater] v" + version + " is current", 1.3});
  } else {
    std::printf("Korrin's start-up: not measured (its lock port needs a network namespace of its own: run as root)\n");
  }

  std::vector<double> ours, bare, ratios;
  std::vector<std::vector<double>> program_times(programs.size()), program_ratios(programs.size());
  time_start(argv[0], "toolkit");  // warm the page cache and the engine's files
  time_start(argv[0], "bare");
  for (const auto& p : programs) time_korrin(*p.korrin, p.env, p.check_line);
  for (int i = 0; i < runs; ++i) {
    double a = time_start(argv[0], "toolkit");
    double b = time_start(argv[0], "bare");
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a start did not report loaded\n");
      return 1;
    }
    ours.push_back(a);
    bare.push_back(b);
    ratios.push_back(a / b);
    for (size_t k = 0; k < programs.size(); ++k) {
      double c = time_korrin(*programs[k].korrin, programs[k].env, programs[k].check_line);
      if (c < 0) {
        std::fprintf(stderr, "%s did not log \"%s\" and \"page loaded:\"\n", programs[k].name,
                     programs[k].check_line.c_str());
        return 1;
      }
      program_times[k].push_back(c);
      program_ratios[k].push_back(c / b);
    }
  }
  std::printf("start to page loaded, median of %zu: toolkit %.3f s, bare Qt WebEngine %.3f s, ratio %.2f (goal <= 1.20)\n",
              ours.size(), testutil::median(ours), testutil::median(bare), testutil::median(ratios));
  for (size_t k = 0; k < programs.size(); ++k)
    std::printf("start to page loaded, median of %zu: %s %.3f s, ratio to the bare window %.2f (goal <= %.2f)\n",
                program_times[k].size(), programs[k].name, testutil::median(program_times[k]),
                testutil::median(program_ratios[k]), programs[k].goal);
  std::fflush(stdout);
  std::string cmd = std::string(argv[0]) + " roundtrips 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
