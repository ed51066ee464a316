#include "platform/toolkit/bridge_host.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QWebEnginePage>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/text.h"
#include "platform/toolkit/bridge_limits.h"

namespace platform::toolkit::qt {

bool same_origin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

std::string bridge_script(const std::vector<std::string>& names) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile bridge(":/korrin/bridge.js");
  if (!channel.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly))
    throw std::runtime_error("bridge scripts are missing from the program");
  core::json list = core::json::array();
  for (const auto& n : names)
    if (!n.empty() && n[0] != '_') list.push_back(n);
  // One function scope keeps QWebChannel and the bridge's state out of the page's globals.
  return "(function(){\n" + channel.readAll().toStdString() + "\nvar METHOD_NAMES = " + list.dump() +
         ";\n" + bridge.readAll().toStdString() + "\n})();\n";
}

BridgeHost::BridgeHost(QWebEnginePage* page, QUrl origin, core::BridgeObject* api, WorkerThreads& threads,
                       Logger& log, std::function<void()> loaded)
    : QObject(page), page_(page), origin_(std::move(origin)), api_(api), threads_(threads), log_(log),
      loaded_(std::move(loaded)) {
  if (api_)
    for (auto& n : api_->method_names())
      if (!n.empty() && n[0] != '_') names_.push_back(n);
}

void BridgeHost::call(int id, const QString& name, const QString& args) {
  if (!answers_page()) {
    log_.log(Level::warning, "bridge call refused from " + page_->url().toString().toStdString());
    return Q_EMIT reply(id, false, "the bridge answers only the program's own page");
  }
  if (static_cast<std::size_t>(args.size()) > MAX_ARGS_CHARS) return Q_EMIT reply(id, false, "arguments too large");
  std::string n = name.toStdString();
  bool known = api_ && std::find(names_.begin(), names_.end(), n) != names_.end();
  if (!known) return Q_EMIT reply(id, false, QString::fromStdString("unknown method " + core::text::quoted(n)));
  core::json a;
  try {
    a = read_arguments(args.toStdString());
  } catch (const ArgumentsRefused& e) {
    return Q_EMIT reply(id, false, QString::fromStdString(e.what()));
  }
  try {
    if (std::optional<std::string> refused = start_call(id, n, std::move(a)))
      Q_EMIT reply(id, false, QString::fromStdString(*refused));
  } catch (const std::system_error&) {
    Q_EMIT reply(id, false, "too many calls at once");
  }
}

void BridgeHost::page_loaded() {
  if (answers_page() && loaded_) loaded_();
}

bool BridgeHost::answers_page() const { return same_origin(page_->url(), origin_); }

std::optional<std::string> BridgeHost::start_call(int id, const std::string& n, core::json a) {
  // A thread per call: a long wait in one call never holds up another or the event loop. The
  // host may be gone by the time the call ends (its window closed); the answer is then dropped.
  QPointer<BridgeHost> self(this);
  core::BridgeObject* api = api_;
  Logger* log = &log_;
  auto run = [self, api, log, id, n, a = std::move(a)] {
    bool ok = false;
    std::string payload;
    try {
      payload = api->call(n, a).dump(-1, ' ', false, core::json::error_handler_t::replace);
      ok = true;
    } catch (const core::BridgeCallError& e) {
      payload = e.what();
    } catch (const std::exception& e) {
      payload = e.what();
      log->log(Level::error, "bridge call " + n + " failed: " + e.what());
    } catch (...) {
      payload = "unknown error";
      log->log(Level::error, "bridge call " + n + " failed with an unknown error");
    }
    QString text = QString::fromStdString(payload);
    QMetaObject::invokeMethod(qApp, [self, id, ok, text] {
      if (self) Q_EMIT self->reply(id, ok, text);
    }, Qt::QueuedConnection);
  };
  if (api->ends_work_only(n)) {
    threads_.start(std::move(run));
    return std::nullopt;
  }
  // Waits count apart: parked ones must never take the room of the calls that answer at once.
  enum Group : std::size_t { CALLS, WAITS };
  const bool wait = api->is_bounded_wait(n);
  const std::size_t limit = wait ? MAX_WAITS_IN_FLIGHT : MAX_CALLS_IN_FLIGHT;
  if (threads_.start_bounded(std::move(run), limit, wait ? WAITS : CALLS)) return std::nullopt;
  return std::string("too many ") + (wait ? "waits" : "calls") + " in flight (at most " + std::to_string(limit) + ")";
}

}  // namespace platform::toolkit::qt
