// The native end of the page-to-native call bridge in a Qt window: the object the page's bridge
// script talks to over the web channel. It answers only the program's own page in the top frame,
// refuses arguments beyond the bounds a page may send, and runs each accepted call on a thread
// of its own that the toolkit owns, up to a bound on calls in flight (bridge_limits.h). Used only
// by qt_toolkit.cpp.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "platform/toolkit/toolkit.h"
#include "platform/toolkit/worker_threads.h"

class QWebEnginePage;

namespace platform::toolkit::qt {

// Same scheme, host and port.
bool same_origin(const QUrl& a, const QUrl& b);

// The script put into a window's top frame before the page's own: the web channel's client and
// the bridge (window.korrin) offering `names` that do not begin with "_". Throws
// std::runtime_error when the scripts are missing from the program's resources.
std::string bridge_script(const std::vector<std::string>& names);

class BridgeHost : public QObject {
  Q_OBJECT
 public:
  // `page` is the parent and the page whose address is checked against `origin`. `api` (may be
  // null: no methods), `threads` and `log` must outlive every call started here; `loaded` runs on
  // the event loop's thread after each load of the program's own page.
  BridgeHost(QWebEnginePage* page, QUrl origin, core::BridgeObject* api, WorkerThreads& threads,
             Logger& log, std::function<void()> loaded);

  // From the page: call method `name` with the JSON array text `args`; the answer is one reply
  // signal with the same id, the result's JSON text or an error's message. Event loop thread.
  Q_INVOKABLE void call(int id, const QString& name, const QString& args);
  // From the page's bridge script once the page has loaded.
  Q_INVOKABLE void page_loaded();

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& payload);

 private:
  // Why the call was refused: its kind (calls, waits) is at its bound in flight, which a call that
  // only ends work does not count against. nullopt once it runs. Throws std::system_error when the
  // system refuses a thread.
  std::optional<std::string> start_call(int id, const std::string& name, core::json args);
  bool answers_page() const;

  QWebEnginePage* page_;
  QUrl origin_;
  core::BridgeObject* api_;
  WorkerThreads& threads_;
  Logger& log_;
  std::vector<std::string> names_;
  std::function<void()> loaded_;
};

}  // namespace platform::toolkit::qt
