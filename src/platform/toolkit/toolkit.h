// The web-view toolkit: native windows that host a web page, one event loop per process, the
// page-to-native call bridge and the loopback file server. Behind this interface so the start-up
// sequence, the main window and the update flow can be tested against a headless fake; the real
// implementation (Qt WebEngine) lives in qt_toolkit.cpp and is the only place a toolkit type appears.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge.h"

namespace platform::toolkit {

using json = nlohmann::ordered_json;

// What a window shows and how. Exactly one of `url` (a local file path, served with its folder over
// the loopback file server) and `html` (an inline page) is set.
struct WindowOptions {
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> html;
  // The bridge object, not owned. Each call from the page runs on a thread the toolkit owns and
  // may still run after the window has closed: the object must outlive the toolkit, whose
  // destruction waits for those threads. The program never destroys its toolkit; it ends with
  // _exit when the loop returns, so calls still running are cut off on purpose.
  core::BridgeObject* js_api = nullptr;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;  // width, height
  std::string background_color = "#FFFFFF";
  bool hidden = false;
  bool frameless = false;
  bool easy_drag = false;  // a frameless window moves when its content is dragged
};

class Window {
 public:
  using Handler = std::function<void()>;
  virtual ~Window() = default;

  // Show, bring back from minimised, close for good. Any thread; they return without waiting.
  virtual void show() = 0;
  virtual void restore() = 0;
  virtual void destroy() = 0;

  // Runs `script` in the page and returns the value of its last expression as JSON (null when the
  // window is gone or the value has no JSON form). Blocks the caller until the page answers, so it
  // must be called from a worker thread: throws std::logic_error on the event loop's thread.
  virtual json evaluate_js(const std::string& script) = 0;

  // The page's address; nullopt before the first load and after the window is gone. Any thread.
  virtual std::optional<std::string> get_current_url() = 0;

  // `loaded` fires after each page load, once the bridge is in place; `closed` once, when the
  // window has closed. Handlers run on toolkit worker threads, never on the event loop's thread.
  virtual void on_loaded(Handler handler) = 0;
  virtual void on_closed(Handler handler) = 0;

  virtual const WindowOptions& options() const = 0;
};

// Process-wide options, read when the loop starts.
struct Settings {
  // In debug mode, open the page inspector by itself when a window appears.
  bool open_devtools_in_debug = true;
};

struct StartOptions {
  bool debug = false;                  // makes the page inspector available (F12)
  std::optional<std::string> icon;     // application icon file; none leaves the default
  std::function<void()> func;          // run once on a worker thread when the loop is up
};

// The toolkit's own log records, at the levels a logging facility knows.
enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };
const char* level_name(Level level);

struct LogRecord {
  std::string logger;   // the logger's name
  Level level;
  std::string message;  // arguments already filled in
  std::string trace;    // an error trace for the lines after the message, or empty
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Called on whatever thread logs. Must not throw.
  virtual void emit(const LogRecord& record) = 0;
};

// A named logger: records at or above its level go to every handler attached, and to standard
// error unless told otherwise. Thread-safe.
class Logger {
 public:
  explicit Logger(std::string name, Level level = Level::info);
  const std::string& name() const { return name_; }
  void add_handler(std::shared_ptr<LogHandler> handler);
  void set_level(Level level);
  void set_echo_to_stderr(bool echo);
  void log(Level level, const std::string& message, const std::string& trace = "");

 private:
  std::string name_;
  std::mutex mu_;
  Level level_;
  bool echo_ = true;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Creates a window and returns it at once. Before start() only on the main thread: the window
  // appears when the loop starts. Afterwards from any thread: it appears at once unless hidden.
  // Throws std::invalid_argument when neither or both of url and html are set.
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;

  // Runs the event loop on the calling (main) thread until the last window has closed or a quit
  // signal came (quit_signals.h; one that came before the loop ends it as soon as it runs). Once
  // per process: a second call throws std::logic_error.
  virtual void start(const StartOptions& options) = 0;

  // The open windows in creation order; the first is the main window. Any thread.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  virtual Settings& settings() = 0;
  virtual Logger& logger() = 0;

  // Each URL the system hands the running program as an open-URL event goes to `handler`, as its
  // text, on the event loop's thread. On macOS a registered custom-scheme URL arrives this way
  // (the toolkit's event loop installs the system's handler for it when it starts, in place of any
  // other); elsewhere no such event comes. A later call replaces the handler. Any thread.
  using UrlHandler = std::function<void(const std::string& url)>;
  virtual void on_url_opened(UrlHandler handler) = 0;
};

// The toolkit the program runs with: the Qt one in a GUI build, the headless fake otherwise.
// Called once, on the main thread, before any window exists and before the program starts threads
// of its own. The toolkit's own records (and the window system's messages) go to `logger`, which
// must outlive the toolkit. Throws std::runtime_error, saying why, when the window system cannot
// start (no display, no platform plugin); the process goes on to handle it.
std::unique_ptr<Toolkit> create_toolkit(int& argc, char** argv, Logger& logger);

}  // namespace platform::toolkit
