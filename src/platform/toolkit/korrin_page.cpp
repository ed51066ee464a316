#include "platform/toolkit/korrin_page.h"

#include <QDesktopServices>
#include <QWebEngineNewWindowRequest>

#include "platform/toolkit/bridge_host.h"

namespace platform::toolkit::qt {

bool UserGesture::take() {
  const bool fresh = at_ && Clock::now() - *at_ <= WINDOW;
  at_.reset();
  return fresh;
}

KorrinPage::KorrinPage(QUrl origin, QUrl entry, Logger& log, UserGesture& gesture, QObject* parent)
    : QWebEnginePage(parent), origin_(std::move(origin)), entry_(std::move(entry)), log_(log), gesture_(gesture) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& r) {
    // No second window: a page of our own stays where it is, anything else may go to the browser.
    if (!same_origin(r.requestedUrl(), origin_)) hand_to_browser(r.requestedUrl());
  });
  // Some top-frame navigations (about:blank, about:srcdoc) commit without asking
  // acceptNavigationRequest; the committed address is the last word.
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { keep_on_origin(url); });
}

bool KorrinPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  if (!main_frame || same_origin(url, origin_)) return true;
  // Script navigations arrive as link clicks too; hand_to_browser asks for the user's gesture.
  if (type == NavigationTypeLinkClicked) hand_to_browser(url);
  log_.log(Level::info, "navigation refused: " + url.toString().toStdString());
  return false;
}

void KorrinPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                          const QString& source) {
  Level l = level == ErrorMessageLevel ? Level::error : level == WarningMessageLevel ? Level::warning : Level::debug;
  // The script's address without its query: a page address can carry what is not the log's business.
  const QString where = QUrl(source).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
  log_.log(l, "js: " + message.toStdString() + " (" + where.toStdString() + ":" + std::to_string(line) + ")");
}

void KorrinPage::hand_to_browser(const QUrl& url) {
  const std::string text = url.toString().toStdString();
  if (url.scheme() != "https") return log_.log(Level::info, "browser refused: " + text + " (not https)");
  if (!gesture_.take())
    return log_.log(Level::info, "browser refused: " + text + " (no click or key press just before)");
  QDesktopServices::openUrl(url);
}

void KorrinPage::keep_on_origin(const QUrl& committed) {
  if (committed.isEmpty() || same_origin(committed, origin_)) {
    returning_ = false;
    return;
  }
  log_.log(Level::info, "navigation refused: " + committed.toString().toStdString());
  // Once per departure: should the entry page itself fail to commit, the window does not loop.
  if (returning_) return;
  returning_ = true;
  load(entry_);
}

}  // namespace platform::toolkit::qt
