// A headless toolkit: windows are records, the loop ends as soon as it starts (with a start
// function, when that returns or a quit signal comes), and tests fire the page events themselves.
// Used by unit tests of the toolkit's callers, and as the program's toolkit in a build without a
// GUI.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/toolkit/toolkit.h"

namespace platform::toolkit {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)) {}

  void show() override;
  void restore() override;
  void destroy() override;
  json evaluate_js(const std::string& script) override;
  std::optional<std::string> get_current_url() override;
  void on_loaded(Handler handler) override;
  void on_closed(Handler handler) override;
  const WindowOptions& options() const override { return options_; }

  // Test controls: what the page's address is, and firing the events as the real toolkit would.
  void set_current_url(std::optional<std::string> url);
  void fire_loaded();
  void fire_closed();

  bool visible() const { return visible_; }
  bool destroyed() const { return destroyed_; }
  std::vector<std::string> scripts() const;

 private:
  WindowOptions options_;
  mutable std::mutex mu_;
  std::optional<std::string> url_;
  std::vector<Handler> loaded_, closed_;
  std::vector<std::string> scripts_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> destroyed_{false};
};

class FakeToolkit : public Toolkit {
 public:
  // With a quiet logger of its own, or with the caller's.
  FakeToolkit() : logger_(own_logger_) { own_logger_.set_echo_to_stderr(false); }
  explicit FakeToolkit(Logger& logger) : logger_(logger) {}

  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  void start(const StartOptions& options) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Settings& settings() override { return settings_; }
  Logger& logger() override { return logger_; }
  void on_url_opened(UrlHandler handler) override;

  // Test control: the system hands the program `url` as an open-URL event.
  void open_url(const std::string& url);

  bool started() const { return started_; }
  // The options of the one start() call; meaningful once started() is true.
  StartOptions start_options() const;
  std::shared_ptr<FakeWindow> window(size_t i);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  Settings settings_;
  Logger own_logger_{"webview"};
  Logger& logger_;
  std::atomic<bool> started_{false};
  StartOptions start_options_;
  UrlHandler url_handler_;
};

}  // namespace platform::toolkit
