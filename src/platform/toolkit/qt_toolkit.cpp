// The toolkit on Qt 6 Widgets + WebEngine + WebChannel. Every Qt object is made and touched on the
// event loop's thread; calls from other threads are posted there. Each window gets its own
// loopback file server, and its bridge answers only pages of that server's origin in the top frame.
#include "platform/toolkit/qt_toolkit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QFileOpenEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QIcon>
#include <QJsonDocument>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPointer>
#include <QShortcut>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/text.h"
#include "platform/toolkit/bridge_host.h"
#include "platform/toolkit/file_server.h"
#include "platform/toolkit/korrin_page.h"
#include "platform/toolkit/quit_signals.h"
#include "platform/toolkit/worker_threads.h"

// Qt resources compiled into a static library must be registered by name.
static void init_toolkit_resources() { Q_INIT_RESOURCE(toolkit); }

namespace platform::toolkit {
namespace {

// Where Qt's own messages go. Qt's message handler is a plain function without a context, so
// this pointer is its one way to the toolkit's logger; set while a toolkit exists.
std::atomic<Logger*> g_qt_messages{nullptr};

bool on_gui_thread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Runs `fn` on the event loop's thread: at once when already there, else queued.
template <typename Fn>
void post(Fn fn) {
  if (on_gui_thread())
    fn();
  else
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  Level level = Level::debug;
  switch (type) {
    case QtDebugMsg: level = Level::debug; break;
    case QtInfoMsg: level = Level::info; break;
    case QtWarningMsg: level = Level::warning; break;
    case QtCriticalMsg: level = Level::error; break;
    case QtFatalMsg: level = Level::critical; break;
  }
  if (Logger* log = g_qt_messages.load()) log->log(level, msg.toStdString());
  else std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
  if (type == QtFatalMsg) {
    // Qt would abort here; the program's contract is status 1 for a start that cannot go on.
    std::fflush(nullptr);
    ::_exit(1);
  }
}

// Runs `fn` on a thread of `threads`, its errors logged; a thread the system refuses drops it
// with a log line. `what` names it in those lines.
void run_on_worker(WorkerThreads& threads, Logger& log, const std::string& what, std::function<void()> fn) {
  try {
    threads.start([&log, what, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log.log(Level::error, what + " failed: " + e.what());
      } catch (...) {
        log.log(Level::error, what + " failed with an unknown error");
      }
    });
  } catch (const std::system_error& e) {
    log.log(Level::error, what + " dropped: " + e.what());
  }
}

// Qt's messages in the child that tries the window system: onto the pipe to the parent.
int g_probe_out = -1;
void probe_message_handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  const QByteArray line = msg.toUtf8() + '\n';
  (void)!::write(g_probe_out, line.constData(), static_cast<size_t>(line.size()));
  if (type == QtFatalMsg) ::_exit(1);
}

// Whether Qt can bring up its window system (platform plugin, display) with this command line and
// environment: "" when it can, else what Qt said. Qt reports that failure by ending the process
// from inside QApplication's constructor, so the question is put to a forked child, before this
// process has threads of its own. When the child cannot even be made, the answer is "" and Qt
// decides in this process.
std::string window_system_failure(int argc, char** argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "";
  core::fsutil::Fd from_child(ends[0]), to_parent(ends[1]);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    from_child.reset();
    g_probe_out = to_parent.get();
    qInstallMessageHandler(probe_message_handler);
    QGuiApplication app(argc, argv);
    ::_exit(0);
  }
  to_parent.reset();
  if (child < 0) return "";
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(from_child.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (said.size() < 4096) said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string why(core::text::strip(said));
  if (WIFSIGNALED(status)) why += (why.empty() ? "" : "; ") + std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  return why.empty() ? "no reason given" : why;
}

json variant_to_json(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return nullptr;
  QByteArray text = QJsonDocument(QJsonArray{QJsonValue::fromVariant(v)}).toJson(QJsonDocument::Compact);
  json arr = json::parse(text.toStdString(), nullptr, false);
  if (arr.is_discarded() || !arr.is_array() || arr.empty()) return nullptr;
  return arr[0];
}

}  // namespace

class View : public QWebEngineView {
 public:
  std::function<void()> on_close;
  bool easy_drag = false;
  qt::UserGesture gesture;

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->accept();
    if (on_close) on_close();
  }
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease || e->type() == QEvent::KeyPress) gesture.note();
    if (easy_drag) {
      if (e->type() == QEvent::MouseButtonPress) {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton) drag_from_ = m->globalPosition().toPoint() - frameGeometry().topLeft();
      } else if (e->type() == QEvent::MouseMove) {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->buttons() & Qt::LeftButton) move(m->globalPosition().toPoint() - drag_from_);
      }
    }
    return QWebEngineView::eventFilter(obj, e);
  }
  void childEvent(QChildEvent* e) override {
    // The web view paints and takes input through a child widget made on first load.
    if (e->added() && e->child()->isWidgetType()) e->child()->installEventFilter(this);
    QWebEngineView::childEvent(e);
  }

 private:
  QPoint drag_from_;
};

// Takes the URLs the system hands the program as events on the application object: on macOS Qt's
// own delegate turns every get-URL Apple event into a QFileOpenEvent that carries the URL (its
// handler replaces any other once the event loop starts, so that is the one way in).
class UrlEvents : public QObject {
 public:
  explicit UrlEvents(Logger& log) : log_(log) {}

  void set_handler(Toolkit::UrlHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() != QEvent::FileOpen || obj != qApp) return QObject::eventFilter(obj, e);
    const auto* open = static_cast<QFileOpenEvent*>(e);
    const QUrl url = open->url();
    // A text Qt cannot parse as a URL (a callback whose "?" came percent-encoded) it hands over as
    // a file name, unchanged: the router still knows it.
    const QString text = url.isValid() && !url.isLocalFile() ? url.toString(QUrl::FullyEncoded) : open->file();
    Toolkit::UrlHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handler = handler_;
    }
    if (handler && !text.isEmpty()) {
      try {
        handler(text.toStdString());
      } catch (const std::exception& error) {
        // Nothing may unwind through Qt's event dispatch.
        log_.log(Level::error, std::string("URL event handler failed: ") + error.what());
      }
    }
    return true;
  }

 private:
  Logger& log_;
  std::mutex mu_;
  Toolkit::UrlHandler handler_;
};

class QtToolkit;

class QtWindow : public Window, public std::enable_shared_from_this<QtWindow> {
 public:
  QtWindow(QtToolkit* toolkit, WorkerThreads& threads, Logger& log, WindowOptions options)
      : toolkit_(toolkit), threads_(threads), log_(log), options_(std::move(options)) {}

  void build();  // event loop thread

  void show() override {
    post([self = shared_from_this()] {
      if (self->view_) self->view_->show();
    });
  }
  void restore() override {
    post([self = shared_from_this()] {
      if (self->view_) {
        self->view_->setWindowState(self->view_->windowState() & ~Qt::WindowMinimized);
        self->view_->show();
        self->view_->raise();
        self->view_->activateWindow();
      }
    });
  }
  void destroy() override {
    post([self = shared_from_this()] {
      if (self->view_) self->view_->close();
    });
  }

  json evaluate_js(const std::string& script) override {
    if (on_gui_thread()) throw std::logic_error("evaluate_js would block the event loop");
    auto answer = std::make_shared<std::promise<json>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto settle = [answer, done](json v) {
      if (!done->exchange(true)) answer->set_value(std::move(v));
    };
    std::future<json> result = answer->get_future();
    QString source = QString::fromStdString(script);
    post([self = shared_from_this(), source, settle] {
      if (!self->view_) return settle(nullptr);
      self->view_->page()->runJavaScript(source, [settle](const QVariant& v) { settle(variant_to_json(v)); });
    });
    // A window closed before the page answers never answers.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (closed_) {
        settle(nullptr);
        break;
      }
    }
    return result.get();
  }

  std::optional<std::string> get_current_url() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return std::nullopt;
    return url_;
  }

  void on_loaded(Handler h) override {
    std::lock_guard<std::mutex> lock(mu_);
    loaded_.push_back(std::move(h));
  }
  void on_closed(Handler h) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_handlers_.push_back(std::move(h));
  }
  const WindowOptions& options() const override { return options_; }

  QWidget* widget() const { return view_; }
  bool closed() const { return closed_; }

 private:
  void fire(const std::vector<Handler>& hs) {
    if (hs.empty()) return;
    run_on_worker(threads_, log_, "window event handler", [hs, &log = log_] {
      // One handler's failure does not keep the others from running.
      for (const auto& h : hs) {
        try {
          h();
        } catch (const std::exception& e) {
          log.log(Level::error, std::string("window event handler failed: ") + e.what());
        } catch (...) {
        }
      }
    });
  }
  void handle_loaded() {
    std::vector<Handler> hs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hs = loaded_;
    }
    fire(hs);
  }
  void handle_closed();

  QtToolkit* toolkit_;
  WorkerThreads& threads_;
  Logger& log_;
  WindowOptions options_;
  std::unique_ptr<FileServer> server_;
  QPointer<View> view_;
  std::mutex mu_;
  std::optional<std::string> url_;
  std::vector<Handler> loaded_, closed_handlers_;
  std::atomic<bool> closed_{false};
};

class QtToolkit : public Toolkit {
 public:
  // Brings the application up, or throws std::runtime_error saying why the window system cannot
  // start (asked first in a child, since Qt would end this process instead).
  QtToolkit(int& argc, char** argv, Logger& logger) : logger_(logger) {
    if (qApp) throw std::logic_error("one toolkit per process");
    std::string failure = window_system_failure(argc, argv);
    if (!failure.empty()) throw std::runtime_error("the window system could not start: " + failure);
    g_qt_messages = &logger_;
    init_toolkit_resources();
    qInstallMessageHandler(qt_message_handler);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    app_ = std::make_unique<QApplication>(argc, argv);
    // The loop ends when our last window is gone, hidden ones included, not when none is visible.
    app_->setQuitOnLastWindowClosed(false);
    app_->installEventFilter(&url_events_);
  }

  // Waits for the threads it started (bridge calls, event handlers, the start function) while the
  // application still exists, then lets closed windows go before it. The program never destroys
  // its toolkit: it ends with _exit when the loop returns, cutting those threads off on purpose.
  ~QtToolkit() override {
    threads_.reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      windows_.clear();
    }
    if (app_) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_qt_messages = nullptr;
  }

  std::shared_ptr<Window> create_window(const WindowOptions& options) override {
    if (options.url.has_value() == options.html.has_value())
      throw std::invalid_argument("a window needs exactly one of url and html");
    auto w = std::make_shared<QtWindow>(this, *threads_, logger_, options);
    if (on_gui_thread()) {
      add(w);
    } else {
      std::exception_ptr error;
      QMetaObject::invokeMethod(qApp, [&] {
        try {
          add(w);
        } catch (...) {
          error = std::current_exception();
        }
      }, Qt::BlockingQueuedConnection);
      if (error) std::rethrow_exception(error);
    }
    return w;
  }

  void start(const StartOptions& options) override {
    if (running_.exchange(true)) throw std::logic_error("the event loop runs once per process");
    if (!on_gui_thread()) throw std::logic_error("the event loop runs on the main thread");
    debug_ = options.debug;
    if (options.icon) QApplication::setWindowIcon(QIcon(QString::fromStdString(*options.icon)));
    for (auto& w : windows()) {
      auto qw = std::static_pointer_cast<QtWindow>(w);
      if (!qw->options().hidden) qw->show();
      if (debug_ && settings_.open_devtools_in_debug) open_devtools(*qw);
    }
    if (windows().empty()) return;
    watch_quit_signals();
    if (options.func) {
      QTimer::singleShot(0, [this, func = options.func] { run_on_worker(*threads_, logger_, "start function", func); });
    }
    qApp->exec();
  }

  std::vector<std::shared_ptr<Window>> windows() override {
    std::lock_guard<std::mutex> lock(mu_);
    return {windows_.begin(), windows_.end()};
  }

  Settings& settings() override { return settings_; }
  Logger& logger() override { return logger_; }
  void on_url_opened(UrlHandler handler) override { url_events_.set_handler(std::move(handler)); }

  bool debug() const { return debug_; }
  bool running() const { return running_; }

  void remove(QtWindow* w) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase_if(windows_, [w](const std::shared_ptr<Window>& p) { return p.get() == w; });
      last = windows_.empty();
    }
    if (last && running_) qApp->quit();
  }

  void open_devtools(QtWindow& w) {
    auto* view = static_cast<QWebEngineView*>(w.widget());
    if (!view) return;
    auto* tools = new QWebEngineView;
    tools->setAttribute(Qt::WA_DeleteOnClose);
    view->page()->setDevToolsPage(tools->page());
    tools->resize(900, 600);
    tools->show();
  }

 private:
  // A quit signal ends the loop as closing the windows does: each closes (its closed handlers run)
  // and the loop exits, even should a window stay. The pipe is read here, on the loop's thread, as
  // soon as the loop runs (a signal that came before is waiting there).
  void watch_quit_signals() {
    const int fd = quit_signal_fd();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [this] {
      drain_quit_signals();
      for (auto& w : windows()) w->destroy();
      QCoreApplication::exit(0);
    });
  }

  void add(const std::shared_ptr<QtWindow>& w) {
    w->build();
    {
      std::lock_guard<std::mutex> lock(mu_);
      windows_.push_back(w);
    }
    if (running_ && !w->options().hidden) w->show();
  }

  Logger& logger_;
  UrlEvents url_events_{logger_};  // made before the application, which it outlives
  std::unique_ptr<QApplication> app_;
  Settings settings_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::atomic<bool> running_{false};
  bool debug_ = false;
  std::unique_ptr<WorkerThreads> threads_ = std::make_unique<WorkerThreads>();
};

void QtWindow::build() {
  const std::string bridge = qt::bridge_script(options_.js_api ? options_.js_api->method_names()
                                                           : std::vector<std::string>{});
  QUrl address;
  if (options_.url) {
    QString path = QString::fromStdString(*options_.url);
    QFileInfo info(path);
    server_ = FileServer::serve_folder(info.absolutePath().toStdString());
    address = QUrl(QString::fromStdString(server_->origin()) + "/");
    address.setPath("/" + info.fileName());
  } else {
    server_ = FileServer::serve_page(*options_.html);
    address = QUrl(QString::fromStdString(server_->origin()) + "/");
  }
  QUrl origin(QString::fromStdString(server_->origin()));

  auto* view = new View;
  view_ = view;
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->easy_drag = options_.frameless && options_.easy_drag;
  view->setWindowTitle(QString::fromStdString(options_.title));
  view->resize(options_.width, options_.height);
  if (options_.min_size) view->setMinimumSize(options_.min_size->first, options_.min_size->second);
  if (options_.frameless) view->setWindowFlag(Qt::FramelessWindowHint);
  QColor background(QString::fromStdString(options_.background_color));

  auto* page = new qt::KorrinPage(origin, address, log_, view->gesture, view);
  page->setBackgroundColor(background);
  std::weak_ptr<QtWindow> weak = shared_from_this();
  auto* host = new qt::BridgeHost(page, origin, options_.js_api, threads_, log_, [weak] {
    if (auto self = weak.lock()) self->handle_loaded();
  });
  auto* channel = new QWebChannel(page);
  channel->registerObject("korrin_host", host);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName("korrin-bridge");
  script.setSourceCode(QString::fromStdString(bridge));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  QObject::connect(page, &QWebEnginePage::urlChanged, view, [weak](const QUrl& url) {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->url_ = url.isEmpty() ? std::nullopt : std::optional<std::string>(url.toString().toStdString());
    }
  });
  Logger& log = log_;
  QObject::connect(page, &QWebEnginePage::loadingChanged, view, [&log](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
      log.log(Level::warning, "page failed to load: " + info.url().toString().toStdString() + " (" +
                                  info.errorString().toStdString() + ")");
  });
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, view,
                   [&log](QWebEnginePage::RenderProcessTerminationStatus, int code) {
                     log.log(Level::error, "web view process ended with code " + std::to_string(code));
                   });
  // A page's own window.close() closes its window, as a browser tab would.
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, [view] { view->close(); });
  view->on_close = [weak] {
    if (auto self = weak.lock()) self->handle_closed();
  };
  auto* f12 = new QShortcut(QKeySequence(Qt::Key_F12), view);
  QObject::connect(f12, &QShortcut::activated, view, [weak, tk = toolkit_] {
    if (auto self = weak.lock(); self && tk->debug()) tk->open_devtools(*self);
  });

  view->setPage(page);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Window, background);
  view->setPalette(pal);
  view->setAutoFillBackground(true);
  page->load(address);
}

void QtWindow::handle_closed() {
  if (closed_.exchange(true)) return;
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hs = closed_handlers_;
    url_.reset();
  }
  fire(hs);
  toolkit_->remove(this);
}

QWidget* qt::widget_of(Window& window) {
  auto* w = dynamic_cast<QtWindow*>(&window);
  return w ? w->widget() : nullptr;
}

std::unique_ptr<Toolkit> create_toolkit(int& argc, char** argv, Logger& logger) {
  return std::make_unique<QtToolkit>(argc, argv, logger);
}

}  // namespace platform::toolkit
