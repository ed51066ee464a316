#include "platform/toolkit/fake_toolkit.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "platform/toolkit/quit_signals.h"

namespace platform::toolkit {
namespace {

// Handlers run off the caller's thread, as the real toolkit runs them on its workers.
void run_on_worker(const std::vector<Window::Handler>& handlers) {
  std::thread([handlers] {
    for (const auto& h : handlers) h();
  }).join();
}

// Runs `func` on a thread of its own until it returns or a quit signal comes, whichever is first:
// like the real loop, a quit signal does not wait for the start function, which goes on alone.
void run_until_quit(const std::function<void()>& func) {
  const int quit = quit_signal_fd();
  if (quit < 0) return std::thread(func).join();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw core::OSError::from_errno(errno, "cannot make a pipe");
  const core::fsutil::Fd done(ends[0]);
  // The write end closes when the function has returned, which makes the read end readable.
  std::thread worker([func, closed_when_done = std::make_shared<core::fsutil::Fd>(ends[1])] { func(); });
  pollfd fds[2] = {{quit, POLLIN, 0}, {done.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[1].revents != 0) return worker.join();
  drain_quit_signals();
  worker.detach();
}

}  // namespace

void FakeWindow::show() { visible_ = true; }
void FakeWindow::restore() { visible_ = true; }
void FakeWindow::destroy() {
  if (!destroyed_.exchange(true)) fire_closed();
}

json FakeWindow::evaluate_js(const std::string& script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(script);
  return nullptr;
}

std::optional<std::string> FakeWindow::get_current_url() {
  std::lock_guard<std::mutex> lock(mu_);
  return url_;
}

void FakeWindow::on_loaded(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  loaded_.push_back(std::move(handler));
}

void FakeWindow::on_closed(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  closed_.push_back(std::move(handler));
}

void FakeWindow::set_current_url(std::optional<std::string> url) {
  std::lock_guard<std::mutex> lock(mu_);
  url_ = std::move(url);
}

void FakeWindow::fire_loaded() {
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hs = loaded_;
  }
  run_on_worker(hs);
}

void FakeWindow::fire_closed() {
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hs = closed_;
  }
  run_on_worker(hs);
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scripts_;
}

std::shared_ptr<Window> FakeToolkit::create_window(const WindowOptions& options) {
  if (options.url.has_value() == options.html.has_value())
    throw std::invalid_argument("a window needs exactly one of url and html");
  auto w = std::make_shared<FakeWindow>(options);
  if (started_ && !options.hidden) w->show();
  std::lock_guard<std::mutex> lock(mu_);
  windows_.push_back(w);
  return w;
}

void FakeToolkit::start(const StartOptions& options) {
  if (started_.exchange(true)) throw std::logic_error("the event loop runs once per process");
  {
    std::lock_guard<std::mutex> lock(mu_);
    start_options_ = options;
    for (auto& w : windows_)
      if (!w->options().hidden) w->show();
  }
  // No display: the loop has nothing to wait for but the start function, which runs off this
  // thread, and a quit signal.
  if (options.func) run_until_quit(options.func);
}

std::vector<std::shared_ptr<Window>> FakeToolkit::windows() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& w : windows_)
    if (!w->destroyed()) out.push_back(w);
  return out;
}

StartOptions FakeToolkit::start_options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_options_;
}

void FakeToolkit::on_url_opened(UrlHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  url_handler_ = std::move(handler);
}

void FakeToolkit::open_url(const std::string& url) {
  UrlHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = url_handler_;
  }
  if (handler) handler(url);
}

std::shared_ptr<FakeWindow> FakeToolkit::window(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return i < windows_.size() ? windows_[i] : nullptr;
}

}  // namespace platform::toolkit
