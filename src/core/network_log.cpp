/*
 * Keeps a bounded in-memory list of backend calls and shows it in a single window. Entries are
 * stamped and appended by record(), and get_log() hands out copies. The window's page polls the
 * bridge object every 700 ms, redraws all its rows newest first, and asks the bridge to clear when
 * its button is clicked. Entries and window have separate locks, so recording never waits for a
 * window to open.
 */
#include "core/network_log.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/toolkit/toolkit.h"

namespace core::network_log {
namespace {

std::mutex g_entries_lock;
json g_entries = json::array();  // oldest first

// The open window, or none. g_window_lock serialises opening (so two clicks make one window)
// and the closed event's reset; nothing else is locked under it.
std::mutex g_window_lock;
std::shared_ptr<platform::toolkit::Window> g_window;

// Looks for this very window object in the toolkit's current list. A non-null g_window alone does
// not prove it is open, because its closed event may not have run yet.
bool still_open(platform::toolkit::Toolkit& toolkit, const std::shared_ptr<platform::toolkit::Window>& w) {
  const auto open = toolkit.windows();
  return std::find(open.begin(), open.end(), w) != open.end();
}

// Every cell is set as text, so markup in an entry is shown, never run.
const char* const WINDOW_HTML = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pellam Desktop — Network Log</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; background: #0d1117; color: #e6edf3; font-size: 12px; line-height: 1.4;
         font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
  header { position: sticky; top: 0; z-index: 1; display: flex; align-items: center; gap: 10px;
           padding: 10px 14px; border-bottom: 1px solid #30363d; background: #0d1117; }
  h1 { flex: 1; margin: 0; font-size: 13px; font-weight: bold; }
  button { background: #21262d; color: #e6edf3; border: 1px solid #30363d; border-radius: 6px;
           padding: 5px 10px; font-size: 11px; cursor: pointer; }
  button:hover { background: #30363d; }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid #21262d; white-space: nowrap; }
  th { position: sticky; top: 37px; background: #0d1117; color: #8b949e; font-size: 10px;
       font-weight: 600; text-transform: uppercase; letter-spacing: 0.04em; }
  td.method { font-weight: bold; }
  td.url { white-space: normal; word-break: break-all; }
  .ok { color: #3fb950; }
  .fail { color: #f85149; }
  #empty { text-align: center; color: #8b949e; padding: 24px; }
</style>
</head>
<body>
<header><h1>Backend calls</h1><button id="clear" type="button">Clear</button></header>
<table>
  <thead><tr><th>Time</th><th>Method</th><th>Status</th><th>ms</th><th>URL</th></tr></thead>
  <tbody id="rows"></tbody>
</table>
<div id="empty" hidden>No backend calls logged yet.</div>
<script>
"use strict";
(function () {
  var rows = document.getElementById("rows");
  var empty = document.getElementById("empty");

  function text(v) { return v === undefined || v === null ? "" : String(v); }

  // Local time of day, 24-hour, then the milliseconds: 14:03:07.045.
  function timeOf(loggedAt) {
    if (typeof loggedAt !== "number") return "";
    var d = new Date(loggedAt * 1000);
    return d.toLocaleTimeString(undefined, { hourCycle: "h23", hour: "2-digit", minute: "2-digit", second: "2-digit" }) +
      "." + String(d.getMilliseconds()).padStart(3, "0");
  }

  function cell(tr, value, cls) {
    var td = document.createElement("td");
    td.textContent = value;
    if (cls) td.className = cls;
    tr.appendChild(td);
  }

  function row(e) {
    var tr = document.createElement("tr");
    cell(tr, timeOf(e.loggedAt));
    cell(tr, text(e.method), "method");
    if (typeof e.error === "string" && e.error !== "") {
      cell(tr, "ERR: " + e.error, "status fail");
    } else {
      var ok = typeof e.status === "number" && e.status >= 200 && e.status <= 299;
      cell(tr, text(e.status), "status " + (ok ? "ok" : "fail"));
    }
    cell(tr, typeof e.durationMs === "number" ? String(Math.round(e.durationMs)) : text(e.durationMs), "ms");
    cell(tr, text(e.url), "url");
    return tr;
  }

  function render(entries) {
    if (!Array.isArray(entries)) return;
    empty.hidden = entries.length > 0;
    var all = document.createDocumentFragment();
    for (var i = entries.length - 1; i >= 0; i--) all.appendChild(row(entries[i] || {}));
    rows.replaceChildren(all);
  }

  // A failed poll (the window closing, the bridge not there yet) is dropped; the next one tries again.
  function poll() { window.korrin.api.get_network_log().then(render, function () {}); }

  function start() {
    poll();
    setInterval(poll, 700);
    document.getElementById("clear").addEventListener("click", function () {
      window.korrin.api.clear_network_log().catch(function () {});
    });
  }

  if (window.korrin && window.korrin.ready) start();
  else window.addEventListener("korrinready", start, { once: true });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

void record(const json& entry) {
  // Rejected before anything is stored, since setting "loggedAt" by name below needs an object.
  if (!entry.is_object()) throw ValueError("a network log entry must be an object");
  // Stamping a copy leaves the caller's entry as it was, and doing so before the lock keeps the
  // locked part short.
  json stored = entry;
  // Replacing keeps a "loggedAt" the page sent in its place; a new one goes last.
  stored["loggedAt"] = text::epoch_seconds_now();
  std::lock_guard<std::mutex> lock(g_entries_lock);
  g_entries.push_back(std::move(stored));
  // The surplus goes from the front, where the oldest entries are: one entry over the limit drops
  // exactly the first.
  if (g_entries.size() > MAX_ENTRIES)
    g_entries.erase(g_entries.begin(), g_entries.begin() + static_cast<std::ptrdiff_t>(g_entries.size() - MAX_ENTRIES));
}

json get_log() {
  std::lock_guard<std::mutex> lock(g_entries_lock);
  // The copy is made while the lock is held, so the caller can read it freely while other threads
  // record or clear.
  return g_entries;
}

void clear() {
  std::lock_guard<std::mutex> lock(g_entries_lock);
  // An empty array rather than null, because the page's render() ignores anything that is not an
  // array and would leave the old rows on screen.
  g_entries = json::array();
}

void open_window(platform::toolkit::Toolkit& toolkit, BridgeObject& js_api) {
  std::lock_guard<std::mutex> lock(g_window_lock);
  if (g_window) {
    if (still_open(toolkit, g_window)) {
      g_window->restore();
      return;
    }
    // Dropped before the new window is made, so if create_window() throws, no closed window stays
    // behind and the next request starts afresh.
    g_window.reset();
  }
  platform::toolkit::WindowOptions o;
  o.title = WINDOW_TITLE;
  o.html = window_html();
  // The options hold a pointer, not a copy, so the bridge object must live for as long as the
  // window uses it.
  o.js_api = &js_api;
  o.width = WINDOW_WIDTH;
  o.height = WINDOW_HEIGHT;
  auto window = toolkit.create_window(o);
  g_window = window;
  // The next request after the user closed it makes a fresh window.
  std::weak_ptr<platform::toolkit::Window> weak = window;
  // The handler holds a weak pointer, as a shared one could let the window keep itself alive
  // through its own handler.
  window->on_closed([weak] {
    std::lock_guard<std::mutex> lock(g_window_lock);
    // Only the window that closed is forgotten. If a late event arrives after a newer window took
    // its place, the pointers differ and the newer one stays.
    if (g_window && g_window == weak.lock()) g_window.reset();
  });
}

const std::string& window_html() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid for callers.
  static const std::string html = WINDOW_HTML;
  return html;
}

}  // namespace core::network_log
