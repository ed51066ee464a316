// The real bridge object in real windows: the test page in the main window, the network-log window
// it opens, and every bridge method called from a page. One event loop per process, so each
// scenario is one run of this program (`api_window_scenarios <name>`); its checks run on the worker
// thread that start() hands them.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <unistd.h>

#include "app/main_window.h"
#include "core/api.h"
#include "core/event_log.h"
#include "core/network_log.h"
#include "core/paths.h"
#include "platform/toolkit/toolkit.h"
#include "support/test_util.h"
#include "support/window_checks.h"

namespace {

using platform::toolkit::json;
using platform::toolkit::Window;
using testutil::settle;
using testutil::wait_until;

const std::string PAGE = std::string(KORRIN_FIXTURE_BUNDLE) + "/index.html";

bool page_done(Window& w) { return w.evaluate_js("!!(window.korrinTest && window.korrinTest.done)") == true; }

// The rows of the network-log window as [[cell text, cell class], ...] per row, top first.
json log_rows(Window& w) {
  return w.evaluate_js(
      "Array.from(document.querySelectorAll('#rows tr'), tr => Array.from(tr.cells, td => [td.textContent, td.className]))");
}

bool empty_state_shown(Window& w) {
  return w.evaluate_js("!document.getElementById('empty').hidden && document.querySelectorAll('#rows tr').length === 0") ==
         true;
}

// Entries reported through the main page, as the page reports its backend calls.
void report_calls(Window& page, const std::string& entries) {
  json r = settle(page, entries + ".reduce((done, e) => done.then(() => window.korrin.api.log_backend_call(e)), Promise.resolve())");
  CHECK(r["ok"] == true, r.dump());
}

void scenario_network_log(platform::toolkit::Toolkit& tk, core::Api& api, Window& main) {
  CHECK(wait_until([&] { return page_done(main); }), "the test page finished");
  // The page's button opens the window on the same bridge object.
  main.evaluate_js("document.getElementById('netlog').click(); 0");
  CHECK(wait_until([&] { return tk.windows().size() == 2; }), "the button opens the network log");
  if (tk.windows().size() != 2) return;
  auto log = tk.windows()[1];
  CHECK(log->options().title == "Pellam Desktop \xE2\x80\x94 Network Log", log->options().title);
  CHECK(log->options().js_api == &api, "the window's bridge is the main window's object");

  // What the test page itself reported is listed; Clear in the window empties it for every reader.
  CHECK(wait_until([&] { return log_rows(*log).size() == 1; }), log_rows(*log).dump());
  log->evaluate_js("document.getElementById('clear').click(); 0");
  CHECK(wait_until([&] { return core::network_log::get_log().empty(); }), "Clear empties the list");
  CHECK(wait_until([&] { return empty_state_shown(*log); }), "the empty-state line shows");
  CHECK(log->evaluate_js("document.getElementById('empty').textContent") == "No backend calls logged yet.", "empty line");

  // A call reported through the page appears at the next poll (every 0.7 s).
  report_calls(main, R"([{method: "POST", url: "https://api.example/session/create", status: 204, durationMs: 12.6}])");
  CHECK(wait_until([&] { return log_rows(*log).size() == 1; }, std::chrono::seconds(5)), log_rows(*log).dump());
  report_calls(main, R"([
      {method: "GET", url: "https://api.example/missing", status: 404, durationMs: 7.5},
      {method: "PUT", url: "https://api.example/<b>bold</b><img src=x onerror=\"window.__ran=1\">", durationMs: null},
      {method: "POST", url: "https://api.example/upload/initiate", status: 200, error: "timeout"}])");
  CHECK(wait_until([&] { return log_rows(*log).size() == 4; }, std::chrono::seconds(5)), log_rows(*log).dump());
  const json rows = log_rows(*log);
  if (rows.size() == 4) {
    // Newest first. Cells: time, method, status (with its colour class), ms, URL.
    const json want = json::parse(R"([
        ["POST", ["ERR: timeout", "status fail"], "", "https://api.example/upload/initiate"],
        ["PUT", ["", "status fail"], "", "https://api.example/<b>bold</b><img src=x onerror=\"window.__ran=1\">"],
        ["GET", ["404", "status fail"], "8", "https://api.example/missing"],
        ["POST", ["204", "status ok"], "13", "https://api.example/session/create"]])");
    for (size_t i = 0; i < 4; ++i) {
      const json& r = rows[i];
      CHECK(std::regex_match(r[0][0].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3})")), r.dump());
      CHECK(r[1][0] == want[i][0] && r[2] == want[i][1] && r[3][0] == want[i][2] && r[4][0] == want[i][3],
            r.dump() + " vs " + want[i].dump());
    }
  }
  CHECK(log->evaluate_js("document.querySelector('#rows b, #rows img') === null && window.__ran === undefined") == true,
        "markup in an entry is shown, never interpreted");
  const json colours = log->evaluate_js(
      "[getComputedStyle(document.querySelector('.status.ok')).color, getComputedStyle(document.querySelector('.status.fail')).color]");
  CHECK(colours == json({"rgb(63, 185, 80)", "rgb(248, 81, 73)"}), colours.dump());

  // Asked again while open: the same window, no second one.
  main.evaluate_js("document.getElementById('netlog').click(); 0");
  CHECK(settle(main, "window.korrin.api.open_network_log_window()")["ok"] == true, "open again");
  CHECK(tk.windows().size() == 2 && tk.windows()[1] == log, "the window is reused");

  // Closed by the user, then asked for: a fresh window showing what was recorded meanwhile.
  log->destroy();
  CHECK(wait_until([&] { return tk.windows().size() == 1; }), "the window closes");
  report_calls(main, R"([{method: "DELETE", url: "https://api.example/session/close", status: 200}])");
  CHECK(settle(main, "window.korrin.api.open_network_log_window()")["ok"] == true, "open after close");
  CHECK(tk.windows().size() == 2 && tk.windows()[1] != log, "a new window after the old one closed");
  if (tk.windows().size() == 2) {
    auto again = tk.windows()[1];
    CHECK(wait_until([&] { return log_rows(*again).size() == 5; }, std::chrono::seconds(10)), log_rows(*again).dump());
    again->destroy();
  }
}

// Every method of the bridge object called from the page with too few and too many arguments is
// refused before anything runs; with the right ones, the harmless calls answer.
void scenario_page_calls(platform::toolkit::Toolkit& tk, core::Api& api, Window& main, const std::string& home) {
  CHECK(wait_until([&] { return page_done(main); }), "the test page finished");
  const json lines = main.evaluate_js("window.korrinTest.lines");
  const json names = api.method_names();
  auto has_line = [&](const std::function<bool(const std::string&)>& ok) {
    return std::any_of(lines.begin(), lines.end(), [&](const json& l) { return l.is_string() && ok(l.get<std::string>()); });
  };
  CHECK(has_line([&](const std::string& l) { return l == "methods: " + names.dump(); }), lines.dump());
  CHECK(has_line([](const std::string& l) { return std::regex_match(l, std::regex(R"(harmless calls answered: (\d+) of \1)")); }),
        lines.dump());

  core::network_log::clear();
  const std::string diag_before = testutil::read_file(core::paths::diag_log_path());
  json wrong = json::array();
  for (const auto& m : core::Api::methods()) {
    if (m.required > 0) wrong.push_back({m.name, m.required - 1});
    wrong.push_back({m.name, m.required + m.defaults.size() + 1});
  }
  const json refused = settle(main, wrong.dump() + ".map(([n, k]) => window.korrin.api[n](...Array(k).fill(null))"
                                                   ".then(() => n + ' answered', e => e instanceof Error && /takes/.test(e.message) ? 'refused' : n + ': ' + e))"
                                                   ".reduce((all, p) => all.then(r => p.then(x => r.concat([x]))), Promise.resolve([]))");
  CHECK(refused["ok"] == true && refused["v"] == json(std::vector<std::string>(wrong.size(), "refused")), refused.dump());
  // Nothing of a refused call ran.
  for (const char* file : {"upload_history.json", "event_log.jsonl", "deletion_pending.json"})
    CHECK(!testutil::exists(home + "/.korrin/" + file), file);
  CHECK(core::network_log::get_log().empty(), "no entry recorded");
  CHECK(!api.cancel_flag().is_set(), "the cancel flag untouched");
  CHECK(tk.windows().size() == 1, "no window opened");
  CHECK(testutil::read_file(core::paths::diag_log_path()).find("[frontend]", diag_before.size()) == std::string::npos,
        "no page log line");

  // The right number of arguments: every method whose call is harmless here answers as its module does.
  struct Case {
    const char* call;
    json want;
  } cases[] = {
      {"record_upload({file: 'caf\u00e9.mp4', n: 1})", nullptr},
      {"get_upload_history()", json::parse(R"([{"file": "café.mp4", "n": 1}])")},
      {"clear_upload_history()", nullptr},
      {"record_event({type: 'scan'})", nullptr},
      {"set_deletion_pending('ana')", nullptr},
      {"get_deletion_pending()", {{"username", "ana"}}},
      {"clear_deletion_pending()", nullptr},
      {"list_files('/')", json::array()},
      {"list_all_files('/')", json::array()},
      {"is_drive_readable('/')", false},
      {"check_tesla_structure('/')", {{"ok", false}, {"reason", "unreadable"}}},
      {"list_deletable_footage('/')", json::array()},
      {"delete_footage([])", {{"deleted", 0}, {"failed", 0}}},
      {"start_upload_batch()", nullptr},
      {"cancel_upload()", nullptr},
      {"upload_file_bytes('/nowhere', 'https://127.0.0.1:9/x')", {{"ok", false}, {"reason", "cancelled"}}},
      {"log_diag('from the page')", nullptr},
      {"log_backend_call({method: 'GET'})", nullptr},
      {"clear_network_log()", nullptr},
      {"get_network_log()", json::array()},
  };
  CHECK(settle(main, "window.korrin.api.get_drives()")["v"].is_array(), "get_drives");
  for (const auto& c : cases) {
    const json r = settle(main, std::string("window.korrin.api.") + c.call);
    // Objects come back from the page with their keys sorted: compare as unordered JSON.
    CHECK(r["ok"] == true && nlohmann::json::parse(r["v"].dump()) == nlohmann::json::parse(c.want.dump()),
          std::string(c.call) + " -> " + r.dump());
  }
  CHECK(testutil::read_file(core::event_log::log_path()).find("\"type\": \"scan\"") != std::string::npos, "event line");
  CHECK(testutil::read_file(core::paths::diag_log_path()).find("  [oauth_bridge] [frontend] from the page\n") !=
            std::string::npos,
        "page log line");
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "";
  if (name != "network_log" && name != "page_calls") {
    std::fprintf(stderr, "usage: api_window_scenarios network_log|page_calls\n");
    return 2;
  }
  testutil::ScopedHome home;  // the records, the diagnostic log and the web engine's profile
  auto tk = platform::toolkit::create_toolkit(argc, argv);
  tk->logger().set_echo_to_stderr(false);
  core::Api api(tk.get());
  auto main_window = app::create_main_window({tk.get(), PAGE, &api});
  platform::toolkit::StartOptions start;
  start.func = [&] {
    if (name == "network_log") scenario_network_log(*tk, api, *main_window);
    else scenario_page_calls(*tk, api, *main_window, home.path());
    for (auto& w : tk->windows()) w->destroy();
  };
  tk->start(start);
  std::fprintf(stderr, "%s: %d failure(s)\n", name.c_str(), testutil::g_check_failures.load());
  std::fflush(nullptr);
  // The web engine's own threads may still be winding down; the verdict is already made.
  ::_exit(testutil::g_check_failures == 0 ? 0 : 1);
}
