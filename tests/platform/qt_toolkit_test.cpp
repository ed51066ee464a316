// The Qt toolkit end to end: real windows on Qt's offscreen platform, real pages, the real bridge.
// The toolkit allows one event loop per process, so each test runs in a process of its own (ctest
// runs each alone; a run of several re-runs each in a new process). Checks run on the worker
// thread that start() hands them, as the program's own callers do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/main_window.h"
#include "core/bridge.h"
#include "platform/toolkit/qt_toolkit.h"
#include "support/test_util.h"

namespace {

using platform::toolkit::json;
using platform::toolkit::Window;
using namespace std::chrono_literals;

const std::string kBundlePage = std::string(KORRIN_FIXTURE_BUNDLE) + "/index.html";

// A bridge object with the shapes of call the page relies on.
class TestBridge : public core::BridgeObject {
 public:
  std::vector<std::string> method_names() const override {
    return {"echo", "fail", "add", "rendezvous", "hold", "_hidden"};
  }
  core::json call(const std::string& name, const core::json& args) override {
    auto want = [&](size_t n) {
      if (args.size() != n)
        throw core::BridgeCallError(name + "() takes " + std::to_string(n) + " positional arguments but " +
                                    std::to_string(args.size()) + " were given");
    };
    if (name == "echo") {
      want(1);
      return args[0];
    }
    if (name == "fail") {
      want(1);
      throw std::runtime_error(args[0].get<std::string>());
    }
    if (name == "add") {
      want(2);
      return args[0].get<double>() + args[1].get<double>();
    }
    if (name == "rendezvous") {
      // Answers only once `n` calls are inside at the same time: calls run side by side or not at all.
      want(1);
      int n = args[0].get<int>();
      std::unique_lock<std::mutex> lock(mu_);
      ++arrived_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, 20s, [&] { return arrived_ >= n; })) throw std::runtime_error("calls ran one by one");
      std::ostringstream id;
      id << std::this_thread::get_id();
      return id.str();
    }
    if (name == "hold") {
      // Stays inside until released, then finishes a little later than its caller could notice.
      want(0);
      ++held_;
      release_.wait();
      std::this_thread::sleep_for(50ms);
      ++finished_;
      return nullptr;
    }
    if (name == "_hidden") return "leaked";
    throw core::BridgeCallError("unknown method '" + name + "'");
  }

  std::atomic<int> held_{0}, finished_{0};
  std::promise<void> release;
  std::shared_future<void> release_ = release.get_future().share();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// Collects the URLs the toolkit hands to the system browser.
class BrowserSpy : public QObject {
  Q_OBJECT
 public:
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }
 public Q_SLOTS:
  void open(const QUrl& url) {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(url.toString().toStdString());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

template <typename Fn>
void on_gui(Fn fn) {
  QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

// Starts a call in the page and waits for how it settled: {ok, v} or {ok:false, e, error}.
json settle(Window& w, const std::string& expr) {
  static std::atomic<int> seq{0};
  std::string slot = "window.__s" + std::to_string(++seq);
  w.evaluate_js(slot + " = null; Promise.resolve().then(() => " + expr + ").then(v => " + slot +
                " = {ok: true, v: v}, e => " + slot +
                " = {ok: false, e: String(e && e.message), error: e instanceof Error}); 0");
  json r;
  wait_until([&] {
    r = w.evaluate_js(slot);
    return !r.is_null();
  });
  return r;
}

bool page_done(Window& w) { return w.evaluate_js("!!(window.korrinTest && window.korrinTest.done)") == true; }

bool visible(Window& w) {
  bool v = false;
  on_gui([&] {
    QWidget* widget = platform::toolkit::qt::widget_of(w);
    v = widget && widget->isVisible();
  });
  return v;
}

void expect_not_blank(QWidget* widget, const std::string& png_path) {
  QImage shot;
  on_gui([&] { shot = widget->grab().toImage().convertToFormat(QImage::Format_RGB32); });
  shot.save(QString::fromStdString(png_path));
  std::set<QRgb> colours;
  int badge = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      QRgb p = shot.pixel(x, y);
      colours.insert(p);
      if (qAbs(qRed(p) - 0x2d) < 8 && qAbs(qGreen(p) - 0x5a) < 8 && qAbs(qBlue(p) - 0x2d) < 8) ++badge;
    }
  EXPECT_TRUE(shot.width() >= 700 && shot.height() >= 580) << "screenshot size";
  EXPECT_GT(colours.size(), 10u) << png_path;
  EXPECT_GT(badge, 200) << "the page's ready badge is painted: " << png_path;
}

class QtToolkitTest : public ::testing::Test {
 protected:
  platform::toolkit::Toolkit& toolkit() {
    if (!toolkit_) toolkit_ = platform::toolkit::create_toolkit(argc_, argv_, log_);
    return *toolkit_;
  }
  // The main window on the test bundle, with `bridge` as its bridge object.
  std::shared_ptr<Window> main_window(core::BridgeObject& bridge) {
    return app::create_main_window({&toolkit(), kBundlePage, &bridge});
  }
  // Runs the loop; `checks` runs on a worker thread once it is up, and every window still open
  // is closed after it (even when a fatal check ended it early), which ends the loop.
  void run_loop(std::function<void()> checks) {
    platform::toolkit::StartOptions start;
    start.func = [this, checks = std::move(checks)] {
      checks();
      for (auto& w : toolkit().windows()) w->destroy();
    };
    toolkit().start(start);
  }
  std::string log_text() const { return testutil::read_file(home_.path() + "/.korrin/startup.log"); }

  // Windows on Qt's offscreen platform; the web engine keeps its profile under HOME.
  testutil::ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
  testutil::ScopedEnv no_sandbox_{"QTWEBENGINE_DISABLE_SANDBOX", "1"};  // tests may run as root
  testutil::ScopedHome home_;
  TestBridge bridge_;          // outlives the toolkit, as a bridge object must
  platform::toolkit::Logger log_{"webview", platform::toolkit::Level::warning};
  int argc_ = 1;
  char arg0_[16] = "qt_toolkit_test";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<platform::toolkit::Toolkit> toolkit_;
};

TEST_F(QtToolkitTest, PageCallsTheBridgeAndGetsResultsOrErrors) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  auto w = main_window(bridge_);
  std::atomic<int> loads{0};
  w->on_loaded([&] {
    EXPECT_NE(QThread::currentThread(), qApp->thread()) << "loaded runs off the event loop";
    ++loads;
  });
  EXPECT_THROW(w->evaluate_js("1"), std::logic_error) << "evaluate_js on the event loop's thread";

  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); })) << "the test page finished";
    std::string lines = w->evaluate_js("window.korrinTest.lines").dump();
    for (const char* want : {"korrinready received; ready=true", R"(early call answered: {\"ok\":true,\"value\":\"early\"})",
                             R"(round trip: {\"ok\":true,\"value\":{\"a\":[1,2,\"three\"]}})",
                             "failed call rejected: true (boom)", "unknown method rejected: true (unknown method 'no_such_method')"})
      EXPECT_NE(lines.find(want), std::string::npos) << want << " in " << lines;
    EXPECT_EQ(w->evaluate_js("Object.keys(window.korrin.api)"), json({"echo", "fail", "add", "rendezvous", "hold"}));
    EXPECT_EQ(w->evaluate_js("window.korrin.ready"), true) << "ready stays true";
    EXPECT_EQ(w->evaluate_js("window.korrin = 1; typeof window.korrin"), "object") << "the page cannot replace the bridge";

    // Sixteen calls at once, each on a thread of its own.
    json all = settle(*w, "Promise.all(Array.from({length: 16}, () => window.korrin.api.rendezvous(16)))");
    ASSERT_EQ(all["ok"], true) << all.dump();
    EXPECT_EQ(std::set<std::string>(all["v"].begin(), all["v"].end()).size(), 16u) << all.dump();

    struct Case {
      const char* expr;
      json expect;  // the value, or for a rejection the error text it must hold
      bool ok;
    } cases[] = {
        {"window.korrin.api.add(2, 3.5)", 5.5, true},
        {"window.korrin.api.echo({s: 'caf\u00e9 \u2014', n: null, l: [true, 1e300]})",
         json::parse(R"({"s":"café —","n":null,"l":[true,1e300]})"), true},
        {"window.korrin.api.fail('boom')", "boom", false},
        {"window.korrin.api.echo(1, 2)", "echo() takes 1 positional arguments but 2 were given", false},
        {"window.korrin.api.echo()", "echo() takes 1 positional arguments but 0 were given", false},
        {"window.korrin.api.add('x', {})", "type must be number", false},
        {"window.korrin.api.nope()", "unknown method 'nope'", false},
        {"window.korrin.api._hidden()", "unknown method '_hidden'", false},
        {"window.korrin.api.echo(10n)", "arguments cannot be sent", false},
        {"window.korrin.api.echo('x'.repeat(33 * 1024 * 1024))", "arguments too large", false},
        {"window.korrin.api.echo(undefined)", nullptr, true},
        {"window.korrin.api.echo('\\ud800 lone surrogate')", "malformed arguments", false},
        {"window.korrin.api.echo(Array.from({length: 200000}, (_, i) => i)).then(v => v.length)", 200000, true},
    };
    for (const auto& c : cases) {
      json r = settle(*w, c.expr);
      SCOPED_TRACE(std::string(c.expr) + " -> " + r.dump().substr(0, 300));
      EXPECT_EQ(r["ok"], c.ok);
      // Objects come back from the page with their keys sorted: compare them as unordered JSON.
      if (c.ok) {
        EXPECT_EQ(nlohmann::json::parse(r["v"].dump()), nlohmann::json::parse(c.expect.dump()));
      } else {
        EXPECT_EQ(r["error"], true) << "rejects with an Error";
        EXPECT_NE(r["e"].get<std::string>().find(c.expect.get<std::string>()), std::string::npos);
      }
    }
    // Malformed traffic on the raw channel: ignored, and the bridge keeps serving.
    w->evaluate_js("qt.webChannelTransport.send('{not json'); qt.webChannelTransport.send('[1,2]');"
                   "qt.webChannelTransport.send(JSON.stringify({type: 6, object: 'korrin_host', method: 0, args: ['x'], id: 9})); 0");
    EXPECT_EQ(settle(*w, "window.korrin.api.echo('still here')")["v"], "still here") << "bridge survives bad messages";

    // evaluate_js answers with JSON values.
    EXPECT_EQ(w->evaluate_js("({a: [1, 'b', null]})"), json::parse(R"({"a":[1,"b",null]})"));
    EXPECT_TRUE(w->evaluate_js("undefined").is_null());
    EXPECT_EQ(w->evaluate_js("6 * 7"), 42);

    std::string url = w->get_current_url().value_or("");
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_TRUE(url.ends_with("/index.html")) << url;
    EXPECT_TRUE(wait_until([&] { return loads > 0; })) << "loaded fired";
    EXPECT_NE(log_text().find("  page loaded: " + url + "\n"), std::string::npos) << log_text();
    w->destroy();
  });
}

TEST_F(QtToolkitTest, WindowStaysOnItsPageAndHandsLinksToTheBrowser) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  auto* spy = new BrowserSpy;
  for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, spy, "open");
  auto w = main_window(bridge_);
  std::atomic<int> loads{0}, closes{0};
  w->on_loaded([&] { ++loads; });
  w->on_closed([&] { ++closes; });

  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); })) << "the test page finished";
    const std::string url = w->get_current_url().value_or("");

    // The bridge lives in the top frame only.
    w->evaluate_js("window.__f = document.createElement('iframe'); __f.srcdoc = '<p>sub</p>';"
                   "document.body.appendChild(__f); 0");
    wait_until([&] { return w->evaluate_js("__f.contentDocument && __f.contentDocument.readyState") == "complete"; });
    EXPECT_EQ(w->evaluate_js("typeof __f.contentWindow.korrin"), "undefined") << "no bridge in a subframe";

    // Leaving the program's own content is refused; links to other origins go to the system browser.
    w->evaluate_js("const a = document.createElement('a'); a.href = 'https://example.com/help'; a.click(); 0");
    w->evaluate_js("window.open('https://example.net/popup'); 0");
    w->evaluate_js("location.href = 'https://example.org/elsewhere'; 0");
    EXPECT_TRUE(wait_until([&] { return spy->urls().size() >= 2; })) << "links handed to the browser";
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> opened = spy->urls();
    std::set<std::string> got(opened.begin(), opened.end());
    EXPECT_EQ(got.count("https://example.com/help"), 1u) << "link click opens the browser";
    EXPECT_EQ(got.count("https://example.net/popup"), 1u) << "window.open opens the browser";
    EXPECT_EQ(w->get_current_url(), url) << "the window stays on its page";
    EXPECT_EQ(w->evaluate_js("location.href"), url) << "the page stays";

    // A reload is a further page load.
    int before = loads;
    w->evaluate_js("location.reload(); 0");
    EXPECT_TRUE(wait_until([&] { return loads > before; })) << "reload fires loaded again";
    EXPECT_TRUE(wait_until([&] { return page_done(*w); })) << "the page comes back after reload";

    QWidget* widget = nullptr;
    on_gui([&] { widget = platform::toolkit::qt::widget_of(*w); });
    std::this_thread::sleep_for(300ms);
    ASSERT_NE(widget, nullptr) << "the main window has a widget";
    expect_not_blank(widget, home_.path() + "/main-window.png");
    w->destroy();
  });
  EXPECT_TRUE(wait_until([&] { return closes == 1; }, 5s)) << "closed fired once";
  EXPECT_TRUE(toolkit().windows().empty()) << "no window left";
}

TEST_F(QtToolkitTest, HiddenFramelessAndLateWindowsOpenAndClose) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  platform::toolkit::WindowOptions hidden;
  hidden.title = "hidden";
  hidden.html = "<body>hidden page</body>";
  hidden.hidden = true;
  auto a = toolkit().create_window(hidden);

  platform::toolkit::WindowOptions progress;
  progress.title = "progress";
  progress.html = "<body style='margin:0'>inline page</body>";
  progress.width = 420;
  progress.height = 160;
  progress.frameless = true;
  progress.easy_drag = true;
  progress.background_color = "#202020";
  auto b = toolkit().create_window(progress);
  std::atomic<int> closes{0}, b_loads{0};
  a->on_closed([&] { ++closes; });
  b->on_closed([&] { ++closes; });
  b->on_loaded([&] { ++b_loads; });
  EXPECT_THROW(toolkit().create_window({}), std::invalid_argument) << "a window needs a url or html";

  run_loop([&] {
    EXPECT_TRUE(wait_until([&] { return visible(*b); })) << "the frameless window appears at start";
    EXPECT_FALSE(visible(*a)) << "a hidden window stays hidden";
    EXPECT_TRUE(wait_until([&] { return b_loads > 0; })) << "inline page loaded";
    EXPECT_EQ(b->evaluate_js("document.body.textContent"), "inline page");
    EXPECT_EQ(b->evaluate_js("window.korrin.ready && Object.keys(window.korrin.api).length"), 0) << "bridge without methods";
    bool frameless = false;
    on_gui([&] { frameless = platform::toolkit::qt::widget_of(*b)->windowFlags().testFlag(Qt::FramelessWindowHint); });
    EXPECT_TRUE(frameless);
    b->restore();

    a->show();
    EXPECT_TRUE(wait_until([&] { return visible(*a); })) << "the hidden window is shown later";
    EXPECT_TRUE(wait_until([&] { return a->evaluate_js("document.body && document.body.textContent") == "hidden page"; }));

    // A window made from a worker thread while the loop runs appears at once.
    platform::toolkit::WindowOptions late;
    late.title = "late";
    late.url = kBundlePage;
    auto c = toolkit().create_window(late);
    EXPECT_TRUE(wait_until([&] { return visible(*c); })) << "a late window appears";
    auto open = toolkit().windows();
    EXPECT_TRUE(open.size() == 3 && open[0] == a && open[1] == b && open[2] == c) << "windows in creation order";

    a->destroy();
    EXPECT_TRUE(wait_until([&] { return toolkit().windows().size() == 2; })) << "destroy closes the window";
    EXPECT_FALSE(a->get_current_url().has_value()) << "a closed window has no address";
    EXPECT_TRUE(a->evaluate_js("1").is_null()) << "a closed window answers null";
    b->destroy();
    c->destroy();
  });
  EXPECT_TRUE(wait_until([&] { return closes == 2; }, 5s)) << "closed fired for each window";
  EXPECT_THROW(toolkit().start({}), std::logic_error) << "the loop runs once per process";
}

// A call the page started may outlive its window and the loop; the toolkit owns its thread, so
// destroying the toolkit waits for it instead of leaving it to run on with a dead bridge object.
TEST_F(QtToolkitTest, DestroyingTheToolkitWaitsForCallsStillRunning) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  auto w = main_window(bridge_);
  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); }));
    w->evaluate_js("window.korrin.api.hold(); window.korrin.api.hold(); 0");
    ASSERT_TRUE(wait_until([&] { return bridge_.held_ == 2; }));
    w->destroy();
  });
  EXPECT_EQ(bridge_.finished_, 0) << "the loop ended while both calls were held";
  bridge_.release.set_value();
  toolkit_.reset();
  EXPECT_EQ(bridge_.finished_, 2);
}

}  // namespace

#include "qt_toolkit_test.moc"
