// The Qt toolkit end to end: real windows on Qt's offscreen platform, real pages, the real bridge.
// The toolkit allows one event loop per process, so each test runs in a process of its own (ctest
// runs each alone; a run of several re-runs each in a new process). Checks run on the worker
// thread that start() hands them, as the program's own callers do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileOpenEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/callback_focus.h"
#include "app/main_window.h"
#include "core/bridge.h"
#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "core/updater/flow.h"
#include "core/updater/log.h"
#include "platform/toolkit/bridge_host.h"
#include "platform/toolkit/bridge_limits.h"
#include "platform/toolkit/qt_toolkit.h"
#include "platform/toolkit/quit_signals.h"
#include "support/test_util.h"
#include "support/window_checks.h"

namespace {

using platform::toolkit::json;
using platform::toolkit::Window;
using namespace std::chrono_literals;
using testutil::page_done;
using testutil::settle;
using testutil::wait_until;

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

// The toolkit's log records, for waiting on what it did (a refusal has no other event).
class Records : public platform::toolkit::LogHandler {
 public:
  void emit(const platform::toolkit::LogRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(r.message);
    cv_.notify_all();
  }
  // How many records so far hold `text`.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                          [&](const std::string& m) { return m.find(text) != std::string::npos; }));
  }
  // Waits until `n` records hold `text`; false after a bound.
  bool wait_for(const std::string& text, int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      return std::count_if(messages_.begin(), messages_.end(),
                           [&](const std::string& m) { return m.find(text) != std::string::npos; }) >= n;
    });
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& m : messages_) out += m + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

template <typename Fn>
void on_gui(Fn fn) {
  QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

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

// Whether the window's page inspector is open.
bool inspector_open(Window& w) {
  bool open = false;
  on_gui([&] {
    auto* view = qobject_cast<QWebEngineView*>(platform::toolkit::qt::widget_of(w));
    open = view && view->page()->devToolsPage() != nullptr;
  });
  return open;
}

class QtToolkitTest : public ::testing::Test {
 protected:
  QtToolkitTest() {
    log_.set_level(platform::toolkit::Level::info);
    log_.add_handler(records_);
  }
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

  // The main window in a loop started as a normal launch starts it (app::start_options), with
  // KORRIN_DEBUG set to `korrin_debug`: whether its page inspector was open once the page had
  // loaded, and whether it is after F12 was pressed in the active window.
  std::pair<bool, bool> inspector_before_and_after_f12(const char* korrin_debug) {
    testutil::ScopedEnv debug("KORRIN_DEBUG", korrin_debug);
    auto w = main_window(bridge_);
    std::pair<bool, bool> open{true, false};
    platform::toolkit::StartOptions start = app::start_options(toolkit());
    start.func = [&] {
      EXPECT_TRUE(wait_until([&] { return page_done(*w); })) << "the page loaded";
      QWidget* widget = nullptr;
      on_gui([&] {
        widget = platform::toolkit::qt::widget_of(*w);
        widget->activateWindow();
      });
      bool active = wait_until([&] {
        bool is = false;
        on_gui([&] { is = QApplication::activeWindow() == widget; });
        return is;
      });
      EXPECT_TRUE(active) << "the window takes the keys";
      open.first = inspector_open(*w);
      // Delivered as the window system delivers a key, shortcuts first; done when it returns.
      on_gui([&] { QTest::keyClick(widget, Qt::Key_F12); });
      open.second = inspector_open(*w);
      for (auto& window : toolkit().windows()) window->destroy();
    };
    toolkit().start(start);
    return open;
  }

  // Windows on Qt's offscreen platform; the web engine keeps its profile under HOME.
  testutil::ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
  testutil::ScopedEnv no_sandbox_{"QTWEBENGINE_DISABLE_SANDBOX", "1"};  // tests may run as root
  testutil::ScopedHome home_;
  TestBridge bridge_;          // outlives the toolkit, as a bridge object must
  platform::toolkit::Logger log_{"webview", platform::toolkit::Level::warning};
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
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
        // A string cut inside a pair arrives with U+FFFD for the lone half, keys included; an
        // escaped backslash before "u" stays text.
        {"window.korrin.api.echo('\\ud800 lone surrogate')", "\xEF\xBF\xBD lone surrogate", true},
        {"window.korrin.api.echo('ab\\ud83d\\ude00'.slice(0, 3))", "ab\xEF\xBF\xBD", true},
        {"window.korrin.api.echo({['\\udc00k']: ['\\\\udc00', '\\ud83d\\ude00']})",
         {{"\xEF\xBF\xBDk", {"\\udc00", "\xF0\x9F\x98\x80"}}}, true},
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

// Whatever the page does, the top frame stays on the bundle's own origin: navigations elsewhere are
// refused, and those that commit without asking (about:blank, about:srcdoc) are taken back.
TEST_F(QtToolkitTest, WindowNeverLeavesItsPage) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  auto w = main_window(bridge_);
  std::atomic<int> loads{0};
  w->on_loaded([&] { ++loads; });

  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); })) << "the test page finished";
    const std::string url = w->get_current_url().value_or("");
    const std::string port = url.substr(17, url.find('/', 17) - 17);

    // The bridge lives in the top frame only.
    w->evaluate_js("window.__f = document.createElement('iframe'); __f.srcdoc = '<p>sub</p>';"
                   "document.body.appendChild(__f); 0");
    wait_until([&] { return w->evaluate_js("__f.contentDocument && __f.contentDocument.readyState") == "complete"; });
    EXPECT_EQ(w->evaluate_js("typeof __f.contentWindow.korrin"), "undefined") << "no bridge in a subframe";

    struct Case {
      std::string script;   // what the page does
      std::string refused;  // the address the refusal names
    } cases[] = {
        {"location.href = 'about:blank'", "about:blank"},
        {"location.href = 'about:blank#x'", "about:blank#x"},
        {"location.href = 'about:srcdoc'", "about:srcdoc"},
        {"location.replace('about:blank')", "about:blank"},
        {"document.body.innerHTML = '<form action=about:blank></form>'; document.forms[0].submit()", "about:blank"},
        {"location.href = 'https://example.org/elsewhere'", "https://example.org/elsewhere"},
        {"location.href = 'http://localhost:" + port + "/index.html'", "http://localhost:" + port + "/index.html"},
        {"location.href = 'http://127.0.0.1:1/index.html'", "http://127.0.0.1:1/index.html"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      const int refusals = records_->count("navigation refused: " + c.refused);
      w->evaluate_js(c.script + "; 0");
      EXPECT_TRUE(records_->wait_for("navigation refused: " + c.refused, refusals + 1)) << records_->all();
      EXPECT_TRUE(wait_until([&] { return w->get_current_url() == url && page_done(*w); })) << "back on its page";
      EXPECT_EQ(settle(*w, "window.korrin.api.echo('alive')")["v"], "alive") << "the bridge answers";
    }

    // Its own origin is its own: a query is fine, and the console lines name the page without it.
    int before = loads;
    w->evaluate_js("location.href = 'index.html?token=SECRET#frag'; 0");
    EXPECT_TRUE(wait_until([&] { return loads > before && page_done(*w); })) << "same-origin page loaded";
    // A script loaded with a query: its console lines name it without one.
    const std::string marker = "korrin-test: ready before page script";
    const int lines = records_->count(marker);
    w->evaluate_js("const s = document.createElement('script'); s.type = 'module'; s.src = 'app.js?token=SECRET';"
                   "document.head.appendChild(s); 0");
    ASSERT_TRUE(records_->wait_for(marker, lines + 1)) << records_->all();
    EXPECT_EQ(records_->count("SECRET"), 0) << records_->all();
    const std::string script = url.substr(0, url.rfind('/')) + "/app.js:";
    EXPECT_EQ(records_->count(marker + ": true (" + script), 1) << records_->all();

    // A reload is a further page load, and the page paints.
    before = loads;
    w->evaluate_js("location.reload(); 0");
    EXPECT_TRUE(wait_until([&] { return loads > before && page_done(*w); })) << "reload fires loaded again";
    QWidget* widget = nullptr;
    on_gui([&] { widget = platform::toolkit::qt::widget_of(*w); });
    std::this_thread::sleep_for(300ms);
    ASSERT_NE(widget, nullptr) << "the main window has a widget";
    expect_not_blank(widget, home_.path() + "/main-window.png");
  });
  EXPECT_TRUE(toolkit().windows().empty()) << "no window left";
}

// Clicks and key presses as the user makes them: delivered to the widget that takes the page's input.
void click_at(Window& w, QPoint at) {
  on_gui([&] {
    QWidget* input = platform::toolkit::qt::widget_of(w)->focusProxy();
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, input->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(input, &e);
    }
  });
}

void press_enter(Window& w) {
  on_gui([&] {
    QWidget* input = platform::toolkit::qt::widget_of(w)->focusProxy();
    for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent e(type, Qt::Key_Return, Qt::NoModifier, "\r");
      QCoreApplication::sendEvent(input, &e);
    }
  });
}

// KORRIN_DEBUG=1 makes the page inspector available: F12 opens it; it never opens by itself.
TEST_F(QtToolkitTest, InspectorOpensOnF12WhenKorrinDebugIsOne) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  EXPECT_EQ(inspector_before_and_after_f12("1"), std::make_pair(false, true));
}

// Any other value leaves debug mode off: F12 opens nothing (one value to a process, as the loop
// takes the mode once).
TEST_F(QtToolkitTest, NoInspectorWhenKorrinDebugIsTrue) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  EXPECT_EQ(inspector_before_and_after_f12("true"), std::make_pair(false, false));
}

TEST_F(QtToolkitTest, NoInspectorWhenKorrinDebugIs01) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  EXPECT_EQ(inspector_before_and_after_f12("01"), std::make_pair(false, false));
}

// Script alone never opens the system browser: only a click or key press just before does, once,
// and only for https: addresses.
TEST_F(QtToolkitTest, SystemBrowserOpensOnlyAfterAClickOrKeyPress) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  auto* spy = new BrowserSpy;
  for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::setUrlHandler(scheme, spy, "open");
  auto w = main_window(bridge_);

  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); })) << "the test page finished";
    // One link over the whole page, one button that tries ten windows, and a plain http link.
    w->evaluate_js(R"(document.body.innerHTML =
        '<a id=go href="https://example.com/clicked" style="position:fixed;left:0;top:0;width:100%;height:50%">go</a>' +
        '<button id=ten style="position:fixed;left:0;top:50%;width:50%;height:50%">ten</button>' +
        '<a id=plain href="http://example.com/plain" style="position:fixed;left:50%;top:50%;width:50%;height:50%">plain</a>';
      document.getElementById('ten').onclick = () => { for (let i = 0; i < 10; i++) window.open('https://example.net/' + i); };
      0)");

    struct Case {
      std::string script;
      std::string url;
    } no_gesture[] = {
        {"document.getElementById('go').click()", "https://example.com/clicked"},
        {"window.open('https://example.net/popup')", "https://example.net/popup"},
        {"location.href = 'https://example.org/script'", "https://example.org/script"},
        {"for (let i = 0; i < 10; i++) location.href = 'https://example.org/' + i", "https://example.org/9"},
        {"document.getElementById('ten').click()", "https://example.net/9"},
    };
    for (const auto& c : no_gesture) {
      SCOPED_TRACE(c.script);
      w->evaluate_js(c.script + "; 0");
      EXPECT_TRUE(records_->wait_for("browser refused: " + c.url + " (no click or key press just before)"))
          << records_->all();
    }
    EXPECT_TRUE(spy->urls().empty()) << spy->urls().front();

    // A click on the link hands it over; a click on the button lets one of its ten windows through.
    click_at(*w, {200, 100});
    EXPECT_TRUE(wait_until([&] { return spy->urls().size() == 1; })) << records_->all();
    const std::string no_gesture_line = "(no click or key press just before)";
    const int refused_before = records_->count(no_gesture_line);
    click_at(*w, {100, 600});
    EXPECT_TRUE(records_->wait_for(no_gesture_line, refused_before + 9)) << records_->all();
    EXPECT_TRUE(wait_until([&] { return spy->urls().size() == 2; })) << records_->all();
    // A key press on the focused link counts as well; a click on an http: link does not open it.
    w->evaluate_js("document.getElementById('go').focus(); 0");
    press_enter(*w);
    EXPECT_TRUE(wait_until([&] { return spy->urls().size() == 3; })) << records_->all();
    click_at(*w, {700, 600});
    EXPECT_TRUE(records_->wait_for("browser refused: http://example.com/plain (not https)")) << records_->all();

    const std::vector<std::string> opened = spy->urls();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], "https://example.com/clicked");
    EXPECT_EQ(opened[1].rfind("https://example.net/", 0), 0u) << opened[1];
    EXPECT_EQ(opened[2], "https://example.com/clicked");
    EXPECT_EQ(w->get_current_url().value_or("").rfind("http://127.0.0.1:", 0), 0u) << "the window stays";
  });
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

// The page is input like any other: arguments nested too deep and calls beyond the number in
// flight are refused with an Error, before anything copies or walks them.
TEST_F(QtToolkitTest, BridgeHoldsThePageToItsBounds) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  using platform::toolkit::MAX_ARGS_DEPTH;
  using platform::toolkit::MAX_CALLS_IN_FLIGHT;
  auto w = main_window(bridge_);
  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); }));
    const std::string too_deep = "arguments nested too deeply (more than " + std::to_string(MAX_ARGS_DEPTH) + " levels)";

    // The argument list is the first level.
    for (int levels : {MAX_ARGS_DEPTH - 1, MAX_ARGS_DEPTH}) {
      const std::string n = std::to_string(levels);
      json r = settle(*w, "window.korrin.api.echo(JSON.parse('['.repeat(" + n + ") + ']'.repeat(" + n + "))).then(() => 'ok')");
      if (levels < MAX_ARGS_DEPTH) EXPECT_EQ(r["v"], "ok") << r.dump();
      else EXPECT_EQ(r["e"], too_deep) << r.dump();
    }

    // A page that speaks the channel's own protocol sends a text nested 100,000 deep straight to
    // the host's call method; the answer comes back as the host's reply signal.
    const int call = platform::toolkit::qt::BridgeHost::staticMetaObject.indexOfMethod("call(int,QString,QString)");
    ASSERT_GE(call, 0);
    w->evaluate_js(R"(window.__raw = null;
      const t = qt.webChannelTransport, passOn = t.onmessage;
      t.onmessage = function (m) {
        const d = JSON.parse(m.data);
        if (d.type === 1 && d.args && d.args[0] === 2000000000) window.__raw = d.args;
        if (d.type === 10 && d.id === 'raw') return;  // the invocation's own answer is ours alone
        return passOn.call(this, m);
      };
      t.send(JSON.stringify({type: 6, id: 'raw', object: 'korrin_host', method: )" + std::to_string(call) + R"(,
                             args: [2000000000, 'echo', '['.repeat(100000) + ']'.repeat(100000)]}));
      0)");
    json raw;
    EXPECT_TRUE(wait_until([&] { return !(raw = w->evaluate_js("window.__raw")).is_null(); }));
    EXPECT_EQ(raw, json({2000000000, false, too_deep}));

    // Calls in flight: the ones beyond the bound are refused at once, and room returns as they end.
    const std::string total = std::to_string(MAX_CALLS_IN_FLIGHT + 2);
    w->evaluate_js("window.__held = Array.from({length: " + total +
                   "}, () => window.korrin.api.hold().then(() => 'done', e => e.message)); 0");
    ASSERT_TRUE(wait_until([&] { return bridge_.held_ == static_cast<int>(MAX_CALLS_IN_FLIGHT); }));
    const std::string too_many = "too many calls in flight (at most " + std::to_string(MAX_CALLS_IN_FLIGHT) + ")";
    EXPECT_EQ(settle(*w, "Promise.all(window.__held.slice(" + std::to_string(MAX_CALLS_IN_FLIGHT) + "))")["v"],
              json({too_many, too_many}));
    EXPECT_EQ(settle(*w, "window.korrin.api.echo(1)")["e"], too_many);
    bridge_.release.set_value();
    json held = settle(*w, "Promise.all(window.__held.slice(0, " + std::to_string(MAX_CALLS_IN_FLIGHT) + "))")["v"];
    EXPECT_EQ(std::count(held.begin(), held.end(), json("done")), static_cast<long>(MAX_CALLS_IN_FLIGHT));
    EXPECT_TRUE(wait_until([&] { return settle(*w, "window.korrin.api.echo('again')")["v"] == "again"; }));
  });
}

// How macOS hands a registered URL to the running program: Qt's own handler of the system's event
// turns it into a QFileOpenEvent on the application object. Posted here as the system's would be,
// each one reaches the callback router whole and brings the main window forward.
TEST_F(QtToolkitTest, AnOpenUrlEventOnTheApplicationReachesTheCallbackRouter) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  namespace oauth = core::oauth_bridge;
  oauth::detail::reset_for_tests();
  auto slot_url = [](oauth::detail::CallbackSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.lock);
    return slot.url.value_or("(none)");
  };
  auto w = main_window(bridge_);
  app::focus_windows_of(toolkit());
  app::route_url_events_of(toolkit());
  run_loop([&] {
    ASSERT_TRUE(wait_until([&] { return page_done(*w); }));
    on_gui([&] { platform::toolkit::qt::widget_of(*w)->showMinimized(); });
    const struct {
      const char* url;
      bool parsed;  // false: a text Qt cannot parse as a URL, which it hands over as a file name
      oauth::detail::CallbackSlot& slot;
      const char* stored;
    } events[] = {
        {"signinwithapple://callback?code=a%2Fb&state=s#id_token=t", true, oauth::detail::apple_slot(),
         "signinwithapple://callback?code=a%2Fb&state=s#id_token=t"},
        {"pellam://app-open?oid%3D1%26resetPassCode%3D2%26username%3Da%2540b.example", true,
         oauth::detail::reset_password_slot(), "pellam://app-open?oid=1&resetPassCode=2&username=a@b.example"},
        {"pellam://app-open?auth=t1", true, oauth::detail::tesla_slot(), "pellam://app-open?auth=t1"},
        {"pellam://app-open%3Foid%3D7%26resetPassCode%3D8", false, oauth::detail::reset_password_slot(),
         "pellam://app-open?oid=7&resetPassCode=8"},
    };
    for (const auto& e : events) {
      SCOPED_TRACE(e.url);
      const QString text = QString::fromUtf8(e.url);
      QCoreApplication::postEvent(qApp, e.parsed ? new QFileOpenEvent(QUrl(text)) : new QFileOpenEvent(text));
      EXPECT_TRUE(wait_until([&] { return slot_url(e.slot) == e.stored; })) << slot_url(e.slot);
    }
    EXPECT_TRUE(wait_until([&] {
      bool normal = false;
      on_gui([&] { normal = !platform::toolkit::qt::widget_of(*w)->isMinimized(); });
      return normal;
    })) << "the main window is brought forward";
  });
  oauth::set_focus_source(nullptr);
  oauth::detail::reset_for_tests();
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

// A quit signal that came before the loop (while the program was still starting) ends it as soon as
// it runs, read on the loop's thread: its window closes as if the user had closed it.
TEST_F(QtToolkitTest, AQuitSignalFromBeforeTheLoopEndsItOnceItRuns) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  platform::toolkit::catch_quit_signals();
  auto w = main_window(bridge_);
  std::atomic<bool> closed{false};
  w->on_closed([&] { closed = true; });
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Shared: the start function may still be running when this test's body has returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  platform::toolkit::StartOptions start;
  start.func = [this, ended] {
    // Should the signal not end it, the loop is ended here, and the test fails.
    if (!wait_until([&] { return ended->load(); }, 60s)) {
      ADD_FAILURE() << "the loop ran on after the signal";
      for (auto& window : toolkit().windows()) window->destroy();
    }
  };
  toolkit().start(start);
  *ended = true;
  EXPECT_EQ(platform::toolkit::quit_signal_received(), SIGTERM);
  EXPECT_TRUE(toolkit().windows().empty());
  EXPECT_TRUE(wait_until([&] { return closed.load(); }, 5s)) << "closed fired";
}

// The update flow in real windows: the progress page shows its line, its bar and "starting", then
// each report as its percentage, while the main window waits hidden; a failed download reveals the
// main window, removes the progress window, and the loop runs on until the main window is closed.
TEST_F(QtToolkitTest, UpdateProgressReachesThePageAndAFailureRevealsTheMainWindow) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  std::shared_ptr<Window> main;
  std::thread closer;
  bool ended = false;
  core::updater::FlowSteps steps;
  steps.cannot_update_reason = [] { return std::nullopt; };
  steps.check = [](const std::string&) {
    return core::updater::UpdateOffer{"2.0", "https://updates.example/Korrin-2.0.tar.gz", std::string(64, 'a'), 3};
  };
  steps.download = [&](const core::updater::UpdateOffer&, const core::updater::Progress& on_progress)
      -> core::updater::VerifiedArtifact {
    auto windows = toolkit().windows();
    EXPECT_EQ(windows.size(), 2u);
    Window& progress = *windows.front();
    EXPECT_TRUE(wait_until([&] { return visible(progress); })) << "the progress window is shown";
    EXPECT_FALSE(visible(*main)) << "the main window waits hidden";
    QSize size;
    bool frameless = false;
    on_gui([&] {
      QWidget* widget = platform::toolkit::qt::widget_of(progress);
      size = widget->size();
      frameless = widget->windowFlags().testFlag(Qt::FramelessWindowHint);
    });
    EXPECT_EQ(size, QSize(420, 180));
    EXPECT_TRUE(frameless);
    const auto shown = [&](const char* id) {
      return progress.evaluate_js(std::string("document.getElementById('") + id + "').style.width || " +
                                  "document.getElementById('" + id + "').textContent");
    };
    EXPECT_TRUE(wait_until([&] { return shown("pct") == "starting"; }));
    // What the page shows, as laid out and styled in the window: the visible elements in order,
    // the page, the bar and its fill, the percentage, and nothing to click.
    const json page = progress.evaluate_js(R"((() => {
      const css = (e, p) => getComputedStyle(e).getPropertyValue(p);
      const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      const body = document.body, bar = document.getElementById("bar"), fill = document.getElementById("fill"),
            pct = document.getElementById("pct");
      return {
        shown: Array.from(body.children).filter((e) => e.tagName !== "SCRIPT").map((e) => e.id || e.innerText),
        body: [box(body), css(body, "margin"), css(body, "background-color"), css(body, "color"), css(body, "font-size"),
               css(body, "font-family"), css(body, "flex-direction"), css(body, "justify-content"),
               css(body, "align-items"), css(body, "row-gap")],
        html: [css(document.documentElement, "margin"), css(document.documentElement, "background-color")],
        bar: [box(bar), css(bar, "background-color"), css(bar, "border-radius"), css(bar, "overflow")],
        fill: [box(fill), css(fill, "background-color"), css(fill, "transition-property"), css(fill, "transition-duration")],
        pct: [pct.innerText, css(pct, "opacity")],
        clickable: document.querySelectorAll("a, button, input, select, textarea, [onclick], [tabindex]").length,
      };
    })())");
    // The bar stands in the middle of the window: its text lines above and below are alike.
    const json expected = json::parse(R"json({
      "shown": ["Updating Pellam Desktop\u2026", "bar", "pct"],
      "body": [[0, 0, 420, 180], "0px", "rgb(26, 26, 26)", "rgb(238, 238, 238)", "14px",
               "-apple-system, \"Segoe UI\", system-ui, sans-serif", "column", "center", "center", "14px"],
      "html": ["0px", "rgb(26, 26, 26)"],
      "bar": [[70, 87, 280, 6], "rgb(51, 51, 51)", "3px", "hidden"],
      "fill": [[70, 87, 0, 6], "rgb(74, 222, 128)", "width", "0.2s"],
      "pct": ["starting", "0.6"],
      "clickable": 0
    })json");
    for (const auto& [name, want] : expected.items()) EXPECT_EQ(page.value(name, json()), want) << name;
    for (const auto& [done, percent] : {std::pair(1, "33%"), std::pair(3, "100%")}) {
      on_progress(done, 3);
      EXPECT_TRUE(wait_until([&] { return shown("pct") == percent && shown("fill") == percent; })) << percent;
    }
    // The bar fills: once its width has moved, all of it is green.
    EXPECT_TRUE(wait_until([&] {
      return progress.evaluate_js("document.getElementById('fill').getBoundingClientRect().width") == 280;
    }));
    closer = std::thread([&] {
      EXPECT_TRUE(wait_until([&] { return visible(*main) && toolkit().windows().size() == 1; }))
          << "the main window is revealed and the progress window gone";
      EXPECT_TRUE(wait_until([&] { return main->evaluate_js("document.body.textContent") == "installed build"; }));
      for (auto& w : toolkit().windows()) w->destroy();
    });
    throw core::updater::UpdateError("artifact SHA-256 mismatch");
  };
  steps.apply = [](const core::updater::VerifiedArtifact&, const core::CancelFlag&) {
    ADD_FAILURE() << "nothing to apply after a failed download";
  };
  steps.end_process = [&] { ended = true; };

  core::updater::run_if_needed(
      toolkit(), "1.0",
      [&](bool hidden) {
        EXPECT_TRUE(hidden);
        platform::toolkit::WindowOptions o;
        o.title = "Pellam Desktop 1.0";
        o.html = "<body>installed build</body>";
        o.hidden = hidden;
        main = toolkit().create_window(o);
        return main;
      },
      std::nullopt, steps);
  if (closer.joinable()) closer.join();
  EXPECT_TRUE(ended) << "the loop's end ends the process";
  EXPECT_NE(log_text().find("  [updater] update FAILED, launching installed version: UpdateError('artifact SHA-256 "
                            "mismatch')\n"),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(testutil::exists(home_.path() + "/.korrin/last_update.json"));
}

}  // namespace

#include "qt_toolkit_test.moc"
