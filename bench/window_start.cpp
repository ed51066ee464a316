// Window start and bridge throughput.
//   bench_window_start            runs everything and prints the figures
//   bench_window_start toolkit    one start of our toolkit: prints "loaded" when the page is loaded
//   bench_window_start bare       one start of a bare Qt WebEngine window on the same page
//   bench_window_start roundtrips bridge calls per second with 1 and 16 calls in flight
// Start figures are whole processes, from spawn to the page reporting loaded, taken in turns (A B A B)
// so a drifting machine affects both alike. The goal: toolkit start within 1.2x the bare window.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/bridge.h"
#include "platform/toolkit/toolkit.h"
#include "support/test_util.h"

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::vector<double> ours, bare, ratios;
  time_start(argv[0], "toolkit");  // warm the page cache and the engine's files
  time_start(argv[0], "bare");
  for (int i = 0; i < std::max(runs, 1); ++i) {
    double a = time_start(argv[0], "toolkit");
    double b = time_start(argv[0], "bare");
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a start did not report loaded\n");
      return 1;
    }
    ours.push_back(a);
    bare.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("start to page loaded, median of %zu: toolkit %.3f s, bare Qt WebEngine %.3f s, ratio %.2f (goal <= 1.20)\n",
              ours.size(), median(ours), median(bare), median(ratios));
  std::fflush(stdout);
  std::string cmd = std::string(argv[0]) + " roundtrips 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
