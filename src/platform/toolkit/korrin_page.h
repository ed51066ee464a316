// The web page behind each Qt window, and what it lets a page do: the top frame stays on the
// content the program put there (its loopback origin), links to other sites go to the system
// browser only when the user has just clicked or pressed a key in the window, and the page's
// console warnings and errors reach the toolkit's logger. Used only by qt_toolkit.cpp; event loop
// thread only.
#pragma once

#include <QUrl>
#include <QWebEnginePage>

#include <chrono>
#include <optional>

#include "platform/toolkit/toolkit.h"

namespace platform::toolkit::qt {

// The window's last click or key press. A page may hand one URL to the system browser per
// gesture, and only shortly after it: script alone never opens the browser.
class UserGesture {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the click or key press a hand-off still counts as its answer.
  static constexpr std::chrono::milliseconds WINDOW{2000};

  void note() { at_ = Clock::now(); }
  // True, once, when a gesture was noted within WINDOW.
  bool take();

 private:
  std::optional<Clock::time_point> at_;
};

class KorrinPage : public QWebEnginePage {
 public:
  // `origin` is the only origin the top frame may show; `entry` the page it returns to when it was
  // taken elsewhere without asking. `log` and `gesture` must outlive the page.
  KorrinPage(QUrl origin, QUrl entry, Logger& log, UserGesture& gesture, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void hand_to_browser(const QUrl& url);
  void keep_on_origin(const QUrl& committed);

  QUrl origin_;
  QUrl entry_;
  Logger& log_;
  UserGesture& gesture_;
  bool returning_ = false;  // the entry page was asked for and has not committed yet
};

}  // namespace platform::toolkit::qt
