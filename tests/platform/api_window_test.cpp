// The real bridge object in real windows on Qt's offscreen platform: the test page in the main
// window, the network-log window it opens, and every bridge method called from a page. The toolkit
// allows one event loop per process, so each test runs in a process of its own; checks run on the
// worker thread that start() hands them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "app/main_window.h"
#include "core/api.h"
#include "core/event_log.h"
#include "core/fsutil.h"
#include "core/history.h"
#include "core/network_log.h"
#include "core/oauth_bridge.h"
#include "core/paths.h"
#include "core/storage/staging.h"
#include "core/text.h"
#include "core/wait_room.h"
#include "platform/toolkit/bridge_limits.h"
#include "platform/toolkit/toolkit.h"
#include "support/test_util.h"
#include "support/window_checks.h"

namespace {

using platform::toolkit::json;
using platform::toolkit::Window;
using testutil::page_done;
using testutil::settle;
using testutil::wait_until;

const std::string kBundlePage = std::string(KORRIN_FIXTURE_BUNDLE) + "/index.html";

// The rows of the network-log window as [[cell text, cell class], ...] per row, top first.
json log_rows(Window& w) {
  return w.evaluate_js(
      "Array.from(document.querySelectorAll('#rows tr'), tr => Array.from(tr.cells, td => [td.textContent, td.className]))");
}

bool empty_state_shown(Window& w) {
  return w.evaluate_js("!document.getElementById('empty').hidden && document.querySelectorAll('#rows tr').length === 0") ==
         true;
}

// Entries reported through the main page, one after the other, as the page reports its calls.
void report_calls(Window& page, const std::string& entries) {
  json r = settle(page, entries + ".reduce((done, e) => done.then(() => window.korrin.api.log_backend_call(e)), Promise.resolve())");
  EXPECT_EQ(r["ok"], true) << r.dump();
}

class ApiWindowTest : public ::testing::Test {
 protected:
  ~ApiWindowTest() override {
    // The toolkit waits for calls still running; the object they run on must outlive it.
    toolkit_.reset();
  }
  platform::toolkit::Toolkit& toolkit() {
    if (!toolkit_) {
      toolkit_ = platform::toolkit::create_toolkit(argc_, argv_, log_);
      api_ = std::make_unique<core::Api>(toolkit_.get());
    }
    return *toolkit_;
  }
  core::Api& api() {
    toolkit();
    return *api_;
  }
  // The test page in the main window, then `checks` on a worker thread once the loop is up; every
  // window still open is closed afterwards, which ends the loop.
  void run_with_page(std::function<void(Window& page)> checks) {
    core::network_log::clear();
    auto page = app::create_main_window({&toolkit(), kBundlePage, &api()});
    platform::toolkit::StartOptions start;
    start.func = [this, page, checks = std::move(checks)] {
      if (wait_until([&] { return page_done(*page); })) checks(*page);
      else ADD_FAILURE() << "the test page did not finish";
      for (auto& w : toolkit().windows()) w->destroy();
    };
    toolkit().start(start);
  }
  std::string data_file(const std::string& name) const { return home_.path() + "/.korrin/" + name; }

  testutil::ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
  testutil::ScopedEnv no_sandbox_{"QTWEBENGINE_DISABLE_SANDBOX", "1"};  // tests may run as root
  testutil::ScopedHome home_;  // the records, the diagnostic log and the web engine's profile
  platform::toolkit::Logger log_{"webview", platform::toolkit::Level::warning};
  int argc_ = 1;
  char arg0_[16] = "api_window_test";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<core::Api> api_;
  std::unique_ptr<platform::toolkit::Toolkit> toolkit_;
};

TEST_F(ApiWindowTest, NetworkLogWindowShowsWhatThePageReported) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  run_with_page([&](Window& main) {
    // The page's button opens the window on the same bridge object.
    main.evaluate_js("document.getElementById('netlog').click(); 0");
    ASSERT_TRUE(wait_until([&] { return toolkit().windows().size() == 2; })) << "the button opens the network log";
    auto log = toolkit().windows()[1];
    EXPECT_EQ(log->options().title, "Pellam Desktop \xE2\x80\x94 Network Log");
    EXPECT_EQ(log->options().js_api, &api()) << "the window's bridge is the main window's object";

    // What the test page itself reported is listed; Clear in the window empties it for every reader.
    EXPECT_TRUE(wait_until([&] { return log_rows(*log).size() == 1; })) << log_rows(*log).dump();
    log->evaluate_js("document.getElementById('clear').click(); 0");
    EXPECT_TRUE(wait_until([&] { return core::network_log::get_log().empty(); })) << "Clear empties the list";
    EXPECT_TRUE(wait_until([&] { return empty_state_shown(*log); })) << "the empty-state line shows";
    EXPECT_EQ(log->evaluate_js("document.getElementById('empty').textContent"), "No backend calls logged yet.");

    // A call reported through the page appears at the next poll (every 0.7 s).
    report_calls(main, R"([{method: "POST", url: "https://api.example/session/create", status: 204, durationMs: 12.6}])");
    EXPECT_TRUE(wait_until([&] { return log_rows(*log).size() == 1; }, std::chrono::seconds(5))) << log_rows(*log).dump();
    report_calls(main, R"([
        {method: "GET", url: "https://api.example/missing", status: 404, durationMs: 7.5},
        {method: "PUT", url: "https://api.example/<b>bold</b><img src=x onerror=\"window.__ran=1\">", durationMs: null},
        {method: "POST", url: "https://api.example/upload/initiate", status: 200, error: "timeout"}])");
    ASSERT_TRUE(wait_until([&] { return log_rows(*log).size() == 4; }, std::chrono::seconds(5))) << log_rows(*log).dump();
    // Newest first. Cells: time, method, status with its colour class, ms, URL.
    const json rows = log_rows(*log);
    const json want = json::parse(R"([
        ["POST", ["ERR: timeout", "status fail"], "", "https://api.example/upload/initiate"],
        ["PUT", ["", "status fail"], "", "https://api.example/<b>bold</b><img src=x onerror=\"window.__ran=1\">"],
        ["GET", ["404", "status fail"], "8", "https://api.example/missing"],
        ["POST", ["204", "status ok"], "13", "https://api.example/session/create"]])");
    for (size_t i = 0; i < 4; ++i) {
      const json& r = rows[i];
      EXPECT_TRUE(std::regex_match(r[0][0].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3})"))) << r.dump();
      EXPECT_EQ(json::array({r[1][0], r[2], r[3][0], r[4][0]}), want[i]);
    }
    EXPECT_EQ(log->evaluate_js("document.querySelector('#rows b, #rows img') === null && window.__ran === undefined"), true)
        << "markup in an entry is shown, never interpreted";
    EXPECT_EQ(log->evaluate_js("[getComputedStyle(document.querySelector('.status.ok')).color,"
                               " getComputedStyle(document.querySelector('.status.fail')).color]"),
              json({"rgb(63, 185, 80)", "rgb(248, 81, 73)"}));

    // Asked again while open: the same window, no second one.
    main.evaluate_js("document.getElementById('netlog').click(); 0");
    EXPECT_EQ(settle(main, "window.korrin.api.open_network_log_window()")["ok"], true);
    EXPECT_EQ(toolkit().windows().size(), 2u);
    EXPECT_EQ(toolkit().windows().back(), log) << "the window is reused";

    // Closed by the user, then asked for: a fresh window showing what was recorded meanwhile.
    log->destroy();
    ASSERT_TRUE(wait_until([&] { return toolkit().windows().size() == 1; })) << "the window closes";
    report_calls(main, R"([{method: "DELETE", url: "https://api.example/session/close", status: 200}])");
    EXPECT_EQ(settle(main, "window.korrin.api.open_network_log_window()")["ok"], true);
    ASSERT_EQ(toolkit().windows().size(), 2u);
    auto again = toolkit().windows()[1];
    EXPECT_NE(again, log) << "a new window after the old one closed";
    EXPECT_TRUE(wait_until([&] { return log_rows(*again).size() == 5; }, std::chrono::seconds(10))) << log_rows(*again).dump();
  });
}

// Every method of the bridge object, called from the page with too few and too many arguments, is
// refused before anything runs; with the right ones, the harmless calls answer as their modules do.
TEST_F(ApiWindowTest, EveryMethodFromThePageWithWrongAndRightArgumentCounts) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  run_with_page([&](Window& main) {
    const json lines = main.evaluate_js("window.korrinTest.lines");
    auto has_line = [&](const std::function<bool(const std::string&)>& ok) {
      return std::any_of(lines.begin(), lines.end(), [&](const json& l) { return l.is_string() && ok(l.get<std::string>()); });
    };
    const json names = api().method_names();
    EXPECT_TRUE(has_line([&](const std::string& l) { return l == "methods: " + names.dump(); })) << lines.dump();
    EXPECT_TRUE(has_line([](const std::string& l) {
      return std::regex_match(l, std::regex(R"(harmless calls answered: (\d+) of \1)"));
    })) << lines.dump();

    core::network_log::clear();
    const std::string log_before = testutil::read_file(core::paths::diag_log_path());
    json wrong = json::array();
    for (const auto& m : core::Api::methods()) {
      if (m.required > 0) wrong.push_back({m.name, m.required - 1});
      wrong.push_back({m.name, m.required + m.defaults.size() + 1});
    }
    const json refused = settle(main, wrong.dump() +
                                          ".map(([n, k]) => window.korrin.api[n](...Array(k).fill(null))"
                                          ".then(() => n + ' answered', e => e instanceof Error && /takes/.test(e.message) ? 'refused' : n + ': ' + e))"
                                          ".reduce((all, p) => all.then(r => p.then(x => r.concat([x]))), Promise.resolve([]))");
    EXPECT_EQ(refused, json({{"ok", true}, {"v", std::vector<std::string>(wrong.size(), "refused")}}));
    // Nothing of a refused call ran.
    for (const char* file : {"upload_history.json", "event_log.jsonl", "deletion_pending.json"})
      EXPECT_FALSE(testutil::exists(data_file(file))) << file;
    EXPECT_TRUE(core::network_log::get_log().empty());
    EXPECT_FALSE(api().cancel_flag().is_set());
    EXPECT_EQ(toolkit().windows().size(), 1u) << "no window opened";
    EXPECT_EQ(testutil::read_file(core::paths::diag_log_path()).find("[frontend]", log_before.size()), std::string::npos);

    // The right number of arguments: every method whose call is harmless here answers.
    struct Case {
      const char* call;
      json want;
    } cases[] = {
        {"record_upload({file: 'caf\u00e9.mp4', n: 1})", nullptr},
        {"get_upload_history()", json::parse(R"([{"file": "café.mp4", "n": 1}])")},
        {"clear_upload_history()", nullptr},
        {"record_event({type: 'scan'})", nullptr},
        {"save_session({token: 'x'})", nullptr},  // no vault here: never kept
        {"get_session()", nullptr},
        {"clear_session()", nullptr},
        // Refused before any browser opens.
        {"sign_phantom_transaction('0', 'k')",
         {{"ok", false}, {"reason", "unavailable"}, {"detail", "Malformed transaction"}}},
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
    EXPECT_TRUE(settle(main, "window.korrin.api.get_drives()")["v"].is_array());
    for (const auto& c : cases) {
      const json r = settle(main, std::string("window.korrin.api.") + c.call);
      // Objects come back from the page with their keys sorted: compare them as unordered JSON.
      EXPECT_EQ(r["ok"], true) << c.call << " -> " << r.dump();
      EXPECT_EQ(nlohmann::json::parse(r["v"].dump()), nlohmann::json::parse(c.want.dump())) << c.call;
    }
    EXPECT_NE(testutil::read_file(core::event_log::log_path()).find("\"type\": \"scan\""), std::string::npos);
    EXPECT_NE(testutil::read_file(core::paths::diag_log_path()).find("  [oauth_bridge] [frontend] from the page\n"),
              std::string::npos);
  });
}

// The page's strings are UTF-16: one cut inside a pair reaches the records with U+FFFD in place of
// the lone half, in keys as in values, and the call answers as any record does.
TEST_F(ApiWindowTest, RecordsOfAStringCutInsideAPairArrive) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  run_with_page([&](Window& main) {
    const std::string cut = "const cut = 'clip \\ud83d\\ude00'.slice(0, 6); ";
    const json answered = {{"ok", true}, {"v", nullptr}};
    EXPECT_EQ(settle(main, "{" + cut + "return window.korrin.api.record_upload({file: cut, [cut]: 1}); }"), answered);
    EXPECT_EQ(settle(main, "{" + cut + "return window.korrin.api.record_event({type: 'cut', name: cut}); }"), answered);
    const std::string replaced = "clip \xEF\xBF\xBD";
    EXPECT_EQ(core::history::load_history().back(), json({{"file", replaced}, {replaced, 1}}));
    EXPECT_NE(testutil::read_file(core::event_log::log_path()).find(R"("type": "cut", "name": "clip \ufffd"})"),
              std::string::npos);
  });
}

// A page can fill every place the bridge has for calls with uploads parked at the load gate (a
// limit of 0 holds while anything runs on the machine). Cancelling is still taken, ends every one
// of them with the cancel result, and the bridge answers again.
TEST_F(ApiWindowTest, CancelIsTakenWhileParkedUploadsFillEveryPlace) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  using platform::toolkit::MAX_CALLS_IN_FLIGHT;
  // One processor kept busy: the measured load never falls to 0.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const std::string staged = core::storage::staging::dir() + "/2026-01-02_03-04-05-front.mp4";
  core::fsutil::make_dirs(core::storage::staging::dir(), 0700);
  testutil::write_file(staged, "clip");
  run_with_page([&](Window& main) {
    EXPECT_EQ(settle(main, "window.korrin.api.start_upload_batch()")["ok"], true);
    main.evaluate_js("window.__parked = Array.from({length: " + std::to_string(MAX_CALLS_IN_FLIGHT) +
                     "}, () => window.korrin.api.upload_file_bytes(" + core::text::quoted(staged) +
                     ", 'https://127.0.0.1:9/x', 0).catch(e => 'rejected: ' + e.message)); 0");
    const std::string too_many = "too many calls in flight (at most " + std::to_string(MAX_CALLS_IN_FLIGHT) + ")";
    EXPECT_TRUE(wait_until([&] { return settle(main, "window.korrin.api.get_cpu_core_count()")["e"] == too_many; }))
        << "the parked uploads hold every place";

    EXPECT_EQ(settle(main, "window.korrin.api.cancel_upload()"), json({{"ok", true}, {"v", nullptr}}));
    const json parked = settle(main, "Promise.all(window.__parked)");
    EXPECT_EQ(nlohmann::json::parse(parked.dump()),
              nlohmann::json({{"ok", true},
                              {"v", std::vector<nlohmann::json>(MAX_CALLS_IN_FLIGHT,
                                                                {{"ok", false}, {"reason", "cancelled"}})}}));
    EXPECT_TRUE(wait_until([&] { return settle(main, "window.korrin.api.get_cpu_core_count()")["ok"] == true; }));
    api().cancel_flag().set();  // whatever came of the above, nothing stays parked
  });
  stop = true;
  busy.join();
}

// A page can start waits that never end (a time-out of 1e308), as many as it likes. Of each kind
// only the newest few keep waiting: every one beyond them ends the oldest with its time-out answer,
// so waits never take the room other calls need, and a link that arrives later still reaches a
// wait that runs then.
TEST_F(ApiWindowTest, ParkedWaitsNeverShutTheBridge) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  using platform::toolkit::MAX_CALLS_IN_FLIGHT;
  const int per_kind = static_cast<int>(MAX_CALLS_IN_FLIGHT / 2);
  const int waiting = static_cast<int>(core::WAITS_OF_A_KIND);
  run_with_page([&](Window& main) {
    // Each kind's answers in the order they came.
    main.evaluate_js(
        "window.__answers = {reset: [], tesla: []};"
        "const keep = (kind, p) => p.then(r => r, e => 'rejected: ' + e.message).then(r => window.__answers[kind].push(r));"
        "for (let i = 0; i < " + std::to_string(per_kind) + "; ++i) {"
        "  keep('reset', window.korrin.api.wait_for_reset_password_callback(1e308));"
        "  keep('tesla', window.korrin.api.wait_for_tesla_callback(1e308, null));"
        "} 0");
    auto answers = [&](const char* kind) { return main.evaluate_js(std::string("window.__answers.") + kind); };
    const json timed_out = {{"ok", false}, {"error", "timed out"}};
    for (const char* kind : {"reset", "tesla"}) {
      SCOPED_TRACE(kind);
      EXPECT_TRUE(wait_until([&] { return answers(kind).size() == static_cast<std::size_t>(per_kind - waiting); }))
          << answers(kind).dump().substr(0, 400);
      for (const json& a : answers(kind)) EXPECT_EQ(nlohmann::json::parse(a.dump()), nlohmann::json::parse(timed_out.dump()));
    }
    // The bridge takes other calls.
    EXPECT_EQ(settle(main, "window.korrin.api.get_cpu_core_count()")["ok"], true);
    EXPECT_EQ(settle(main, "window.korrin.api.cancel_upload()"), json({{"ok", true}, {"v", nullptr}}));

    // A link delivered now reaches one of the waits still running.
    auto taken = [&](const char* kind, const json& params) {
      const json all = answers(kind);
      return std::any_of(all.begin(), all.end(), [&](const json& a) {
        return nlohmann::json::parse(a.dump()) == nlohmann::json({{"ok", true}, {"params", nlohmann::json::parse(params.dump())}});
      });
    };
    core::oauth_bridge::deliver_reset_password_callback("pellam://app-open?oid=7&resetPassCode=42&username=ana");
    EXPECT_TRUE(wait_until([&] { return taken("reset", {{"oid", "7"}, {"resetPassCode", "42"}, {"username", "ana"}}); }))
        << answers("reset").dump().substr(0, 400);
    core::oauth_bridge::deliver_tesla_callback("pellam://app-open?auth=t1");
    EXPECT_TRUE(wait_until([&] { return taken("tesla", {{"auth", "t1"}}); })) << answers("tesla").dump().substr(0, 400);

    // Links until every wait has answered: the toolkit waits for its calls before it goes.
    EXPECT_TRUE(wait_until([&] {
      core::oauth_bridge::deliver_reset_password_callback("pellam://app-open?oid=8");
      core::oauth_bridge::deliver_tesla_callback("pellam://app-open?auth=t2");
      return answers("reset").size() == static_cast<std::size_t>(per_kind) &&
             answers("tesla").size() == static_cast<std::size_t>(per_kind);
    }));
  });
}

}  // namespace
