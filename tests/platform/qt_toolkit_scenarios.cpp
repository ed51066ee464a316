// The Qt toolkit end to end: real windows, real pages, the real bridge. The toolkit allows one event
// loop per process, so each scenario is one run of this program (`qt_toolkit_scenarios <name>`);
// its checks run on the worker thread that start() hands them, as the program's own callers do.
#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "app/main_window.h"
#include "core/bridge.h"
#include "platform/toolkit/qt_toolkit.h"
#include "support/test_util.h"
#include "support/window_checks.h"

namespace {

using platform::toolkit::json;
using platform::toolkit::Window;
using namespace std::chrono_literals;
using testutil::settle;
using testutil::wait_until;

// A bridge object with the shapes of call the page relies on.
class TestBridge : public core::BridgeObject {
 public:
  std::vector<std::string> method_names() const override {
    return {"echo", "fail", "add", "rendezvous", "_hidden"};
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
    if (name == "_hidden") return "leaked";
    throw core::BridgeCallError("unknown method '" + name + "'");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// Collects the URLs the toolkit hands to the system browser.
class BrowserSpy : public QObject {
  Q_OBJECT
 public:
  std::mutex mu;
  std::vector<std::string> urls;
 public Q_SLOTS:
  void open(const QUrl& url) {
    std::lock_guard<std::mutex> lock(mu);
    urls.push_back(url.toString().toStdString());
  }
};

template <typename Fn>
void on_gui(Fn fn) {
  QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

void check_not_blank(QWidget* widget, const std::string& png_path) {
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
  CHECK(shot.width() >= 700 && shot.height() >= 580, "screenshot size");
  CHECK(colours.size() > 10, "screenshot has " + std::to_string(colours.size()) + " colours: " + png_path);
  CHECK(badge > 200, "the page's ready badge is painted (" + std::to_string(badge) + " px): " + png_path);
}

int scenario_bridge(platform::toolkit::Toolkit& tk) {
  testutil::ScopedHome home;
  TestBridge bridge;
  auto* spy = new BrowserSpy;
  for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, spy, "open");

  app::MainWindowInputs inputs{&tk, std::string(KORRIN_FIXTURE_BUNDLE) + "/index.html", &bridge};
  auto w = app::create_main_window(inputs);
  std::atomic<int> loads{0}, closes{0};
  w->on_loaded([&] {
    CHECK(QThread::currentThread() != qApp->thread(), "loaded runs off the event loop");
    ++loads;
  });
  w->on_closed([&] { ++closes; });
  bool threw = false;
  try {
    w->evaluate_js("1");
  } catch (const std::logic_error&) {
    threw = true;
  }
  CHECK(threw, "evaluate_js on the event loop's thread is refused");

  platform::toolkit::StartOptions start;
  start.func = [&] {
    CHECK(wait_until([&] { return w->evaluate_js("!!(window.korrinTest && window.korrinTest.done)") == true; }),
          "the test page finished");
    std::string lines = w->evaluate_js("window.korrinTest.lines").dump();
    for (const char* want : {"korrinready received; ready=true", R"(early call answered: {\"ok\":true,\"value\":\"early\"})",
                             R"(round trip: {\"ok\":true,\"value\":{\"a\":[1,2,\"three\"]}})",
                             "failed call rejected: true (boom)", "unknown method rejected: true (unknown method 'no_such_method')"})
      CHECK(lines.find(want) != std::string::npos, std::string(want) + " in " + lines);
    CHECK(w->evaluate_js("Object.keys(window.korrin.api)") == json({"echo", "fail", "add", "rendezvous"}),
          w->evaluate_js("Object.keys(window.korrin.api)").dump());
    CHECK(w->evaluate_js("window.korrin.ready") == true, "ready stays true");
    CHECK(w->evaluate_js("window.korrin = 1; typeof window.korrin") == "object", "the page cannot replace the bridge");

    // Sixteen calls at once, each on a thread of its own.
    json all = settle(*w, "Promise.all(Array.from({length: 16}, () => window.korrin.api.rendezvous(16)))");
    CHECK(all["ok"] == true, all.dump());
    if (all["ok"] == true) {
      std::set<std::string> threads(all["v"].begin(), all["v"].end());
      CHECK(threads.size() == 16, all.dump());
    }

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
      CHECK(r["ok"] == c.ok, std::string(c.expr) + " -> " + r.dump().substr(0, 300));
      // Objects come back from the page with their keys sorted: compare them as unordered JSON.
      if (c.ok) CHECK(nlohmann::json::parse(r["v"].dump()) == nlohmann::json::parse(c.expect.dump()), std::string(c.expr) + " -> " + r.dump().substr(0, 300));
      else {
        CHECK(r["error"] == true, std::string(c.expr) + " rejects with an Error");
        CHECK(r["e"].get<std::string>().find(c.expect.get<std::string>()) != std::string::npos,
              std::string(c.expr) + " -> " + r.dump().substr(0, 300));
      }
    }
    // Malformed traffic on the raw channel: ignored, and the bridge keeps serving.
    w->evaluate_js("qt.webChannelTransport.send('{not json'); qt.webChannelTransport.send('[1,2]');"
                   "qt.webChannelTransport.send(JSON.stringify({type: 6, object: 'korrin_host', method: 0, args: ['x'], id: 9})); 0");
    CHECK(settle(*w, "window.korrin.api.echo('still here')")["v"] == "still here", "bridge survives bad messages");

    // evaluate_js answers with JSON values.
    CHECK(w->evaluate_js("({a: [1, 'b', null]})") == json::parse(R"({"a":[1,"b",null]})"), "object result");
    CHECK(w->evaluate_js("undefined").is_null(), "undefined is null");
    CHECK(w->evaluate_js("6 * 7") == 42, "number result");

    std::string url = w->get_current_url().value_or("");
    CHECK(url.rfind("http://127.0.0.1:", 0) == 0 && url.size() > 11 && url.substr(url.size() - 11) == "/index.html", url);
    CHECK(wait_until([&] { return loads > 0; }), "loaded fired");
    std::string log = testutil::read_file(home.path() + "/.korrin/startup.log");
    CHECK(log.find("  page loaded: " + url + "\n") != std::string::npos, log);

    // The bridge lives in the top frame only.
    w->evaluate_js("window.__f = document.createElement('iframe'); __f.srcdoc = '<p>sub</p>';"
                   "document.body.appendChild(__f); 0");
    wait_until([&] { return w->evaluate_js("__f.contentDocument && __f.contentDocument.readyState") == "complete"; });
    CHECK(w->evaluate_js("typeof __f.contentWindow.korrin") == "undefined", "no bridge in a subframe");
    std::fprintf(stderr, "subframe transport: %s\n", w->evaluate_js("typeof __f.contentWindow.qt").dump().c_str());

    // Leaving the program's own content is refused; links to other origins go to the system browser.
    w->evaluate_js("const a = document.createElement('a'); a.href = 'https://example.com/help'; a.click(); 0");
    w->evaluate_js("window.open('https://example.net/popup'); 0");
    w->evaluate_js("location.href = 'https://example.org/elsewhere'; 0");
    CHECK(wait_until([&] {
            std::lock_guard<std::mutex> lock(spy->mu);
            return spy->urls.size() >= 2;
          }),
          "links handed to the browser");
    std::this_thread::sleep_for(500ms);
    {
      std::lock_guard<std::mutex> lock(spy->mu);
      std::set<std::string> got(spy->urls.begin(), spy->urls.end());
      CHECK(got.count("https://example.com/help") == 1, "link click opens the browser");
      CHECK(got.count("https://example.net/popup") == 1, "window.open opens the browser");
    }
    CHECK(w->get_current_url() == url, "the window stays on its page: " + w->get_current_url().value_or("none"));
    CHECK(w->evaluate_js("location.href") == url, "the page stays");

    // A reload is a further page load.
    int before = loads;
    w->evaluate_js("location.reload(); 0");
    CHECK(wait_until([&] { return loads > before; }), "reload fires loaded again");
    CHECK(wait_until([&] { return w->evaluate_js("!!(window.korrinTest && window.korrinTest.done)") == true; }),
          "the page comes back after reload");

    QWidget* widget = nullptr;
    on_gui([&] { widget = platform::toolkit::qt::widget_of(*w); });
    std::this_thread::sleep_for(300ms);
    CHECK(widget != nullptr, "the main window has a widget");
    if (widget) check_not_blank(widget, home.path() + "/main-window.png");
    w->destroy();
  };
  tk.start(start);
  CHECK(closes == 1 || wait_until([&] { return closes == 1; }, 5s), "closed fired once");
  CHECK(tk.windows().empty(), "no window left");
  return 0;
}

int scenario_windows(platform::toolkit::Toolkit& tk) {
  platform::toolkit::WindowOptions hidden;
  hidden.title = "hidden";
  hidden.html = "<body>hidden page</body>";
  hidden.hidden = true;
  auto a = tk.create_window(hidden);

  platform::toolkit::WindowOptions progress;
  progress.title = "progress";
  progress.html = "<body style='margin:0'>inline page</body>";
  progress.width = 420;
  progress.height = 160;
  progress.frameless = true;
  progress.easy_drag = true;
  progress.background_color = "#202020";
  auto b = tk.create_window(progress);
  std::atomic<int> closes{0}, b_loads{0};
  a->on_closed([&] { ++closes; });
  b->on_closed([&] { ++closes; });
  b->on_loaded([&] { ++b_loads; });

  bool threw = false;
  try {
    platform::toolkit::WindowOptions bad;
    tk.create_window(bad);
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  CHECK(threw, "a window needs a url or html");

  platform::toolkit::StartOptions start;
  start.func = [&] {
    auto visible = [](Window& w) {
      bool v = false;
      on_gui([&] {
        QWidget* widget = platform::toolkit::qt::widget_of(w);
        v = widget && widget->isVisible();
      });
      return v;
    };
    CHECK(wait_until([&] { return visible(*b); }), "the frameless window appears at start");
    CHECK(!visible(*a), "a hidden window stays hidden");
    CHECK(wait_until([&] { return b_loads > 0; }), "inline page loaded");
    CHECK(b->evaluate_js("document.body.textContent") == "inline page", b->evaluate_js("document.body.textContent").dump());
    CHECK(b->evaluate_js("window.korrin.ready && Object.keys(window.korrin.api).length") == 0, "bridge without methods");
    bool frameless = false;
    on_gui([&] {
      frameless = platform::toolkit::qt::widget_of(*b)->windowFlags().testFlag(Qt::FramelessWindowHint);
    });
    CHECK(frameless, "frameless");
    b->restore();

    a->show();
    CHECK(wait_until([&] { return visible(*a); }), "the hidden window is shown later");
    CHECK(wait_until([&] { return a->evaluate_js("document.body && document.body.textContent") == "hidden page"; }),
          "hidden page content");

    // A window made from a worker thread while the loop runs appears at once.
    platform::toolkit::WindowOptions late;
    late.title = "late";
    late.url = std::string(KORRIN_FIXTURE_BUNDLE) + "/index.html";
    auto c = tk.create_window(late);
    CHECK(wait_until([&] { return visible(*c); }), "a late window appears");
    auto open = tk.windows();
    CHECK(open.size() == 3 && open[0] == a && open[1] == b && open[2] == c, "windows in creation order");

    a->destroy();
    CHECK(wait_until([&] { return tk.windows().size() == 2; }), "destroy closes the window");
    CHECK(!a->get_current_url().has_value(), "a closed window has no address");
    CHECK(a->evaluate_js("1").is_null(), "a closed window answers null");
    b->destroy();
    c->destroy();
  };
  tk.start(start);
  CHECK(wait_until([&] { return closes == 2; }, 5s), "closed fired for each window");
  threw = false;
  try {
    tk.start({});
  } catch (const std::logic_error&) {
    threw = true;
  }
  CHECK(threw, "the loop runs once per process");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "";
  testutil::ScopedHome home;  // the web engine keeps its profile under HOME
  auto tk = platform::toolkit::create_toolkit(argc, argv);
  if (name == "bridge") scenario_bridge(*tk);
  else if (name == "windows") scenario_windows(*tk);
  else {
    std::fprintf(stderr, "usage: qt_toolkit_scenarios bridge|windows\n");
    return 2;
  }
  std::fprintf(stderr, "%s: %d failure(s)\n", name.c_str(), testutil::g_check_failures.load());
  std::fflush(nullptr);
  // The web engine's own threads may still be winding down; the verdict is already made.
  ::_exit(testutil::g_check_failures == 0 ? 0 : 1);
}

#include "qt_toolkit_scenarios.moc"
