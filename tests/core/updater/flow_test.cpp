// The start-up update flow on the headless toolkit: which launches install and which go on with
// the normal start (each told by its log line), the last-applied record across launches, the
// windows and the worker of an update, and progress that a hung page cannot hold up.
#include "core/updater/flow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/updater/log.h"
#include "platform/toolkit/fake_toolkit.h"
#include "platform/toolkit/quit_signals.h"
#include "support/other_instance.h"
#include "support/test_util.h"

namespace core::updater {
namespace {

using platform::toolkit::FakeToolkit;
using platform::toolkit::FakeWindow;
using json = nlohmann::ordered_json;

const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

UpdateOffer offer_of(const std::string& version, const std::string& sha256 = kSha) {
  return {version, "https://updates.example/Korrin-" + version + ".tar.gz", sha256, 3};
}

void write_record(const std::string& text) {
  fsutil::make_dirs(paths::data_dir(), 0700);
  testutil::write_file(last_applied_path(), text);
}

std::optional<std::string> record_text() {
  const std::string path = last_applied_path();
  return testutil::exists(path) ? std::optional(testutil::read_file(path)) : std::nullopt;
}

// One launch of the flow with fakes for the channel and the apply. Records what each was asked.
struct Launch {
  std::optional<std::string> reason;
  std::function<std::optional<UpdateOffer>()> check = [] { return std::nullopt; };
  std::function<VerifiedArtifact(const Progress&)> download = [](const Progress& p) {
    for (std::uint64_t done = 1; done <= 3; ++done) p(done, 3);
    return VerifiedArtifact{"/updates/Korrin-2.0.tar.gz", {}, kSha};
  };
  std::function<void(const std::string&, const CancelFlag&)> apply = [](const std::string&, const CancelFlag&) {};
  bool stopped_before_swap = false;  // what the removal of leftovers finds

  FakeToolkit toolkit;
  int checks = 0, downloads = 0, main_windows = 0, leftover_removals = 0;
  bool ended = false;
  std::optional<std::string> record_at_end;  // last_update.json when the process would end
  std::vector<std::string> applied;
  std::shared_ptr<platform::toolkit::Window> main_window;

  void run(const std::string& version = "1.0") {
    FlowSteps steps;
    steps.cannot_update_reason = [&] { return reason; };
    steps.remove_leftovers = [&] {
      ++leftover_removals;
      return stopped_before_swap;
    };
    steps.check = [&](const std::string& v) {
      EXPECT_EQ(v, version);
      ++checks;
      return check();
    };
    steps.download = [&](const UpdateOffer&, const Progress& p) {
      ++downloads;
      toolkit.window(0)->fire_loaded();  // the progress page is up
      return download(p);
    };
    steps.apply = [&](const VerifiedArtifact& artifact, const CancelFlag& stop) {
      applied.push_back(artifact.path);
      apply(artifact.path, stop);
    };
    steps.end_process = [&] {
      ended = true;
      record_at_end = record_text();
    };
    run_if_needed(
        toolkit, version,
        [&](bool hidden) {
          EXPECT_TRUE(hidden);
          ++main_windows;
          platform::toolkit::WindowOptions o;
          o.title = "Pellam Desktop 1.0";
          o.url = "/bundle/index.html";
          o.hidden = hidden;
          main_window = toolkit.create_window(o);
          return main_window;
        },
        std::string("/icons/korrin.png"), steps);
  }
};

// The updater's lines in the diagnostic log, without their time stamps.
std::vector<std::string> updater_lines() {
  std::vector<std::string> out;
  const std::string path = paths::diag_log_path();
  if (!testutil::exists(path)) return out;
  const std::string log = testutil::read_file(path);
  const std::string tag = "  [updater] ";
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    const size_t start = at + tag.size();
    out.push_back(log.substr(start, log.find('\n', start) - start));
  }
  return out;
}

// Launches that install nothing: one line each, no window, no loop, and what becomes of the record.
// What an earlier swap left beside the installation is removed only where it may be updated.
TEST(RunIfNeeded, LaunchesThatGoOnWithTheNormalStart) {
  const std::string refused =
      "REFUSING to re-apply 9f86d081884c\xE2\x80\xA6 \xE2\x80\x94 already applied, yet this build is still v1.0 while "
      "the manifest claims v2.0. The published artifact does not contain the version the manifest advertises; "
      "re-publish it. Launching normally.";
  const std::string applied_once = "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0\", \"from\": \"1.0\"}";
  const std::string too_deep = "{\"sha256\": \"" + kSha + "\", \"version\": \"1.0\", \"from\": " +
                               testutil::nested_json(200000) + "}";
  const struct {
    const char* what;
    std::optional<std::string> record;  // last_update.json before the launch
    std::optional<std::string> reason;
    std::function<std::optional<UpdateOffer>()> check;
    std::string line;
    std::optional<std::string> record_after;
    int checks;
    bool stopped_before_swap = false;  // what the removal of leftovers finds
  } cases[] = {
      {"unavailable", std::nullopt, "/opt is not writable", [] { return offer_of("2.0"); },
       "self-update unavailable (/opt is not writable) \xE2\x80\x94 launching normally", std::nullopt, 0},
      {"check fails", std::nullopt, "", [] () -> std::optional<UpdateOffer> { throw UpdateError("update fetch exceeded its total deadline"); },
       "update check failed, launching installed version: UpdateError('update fetch exceeded its total deadline')",
       std::nullopt, 1},
      {"current", std::nullopt, std::nullopt, [] { return std::nullopt; }, "v1.0 is current", std::nullopt, 1},
      {"same version offered", std::nullopt, std::nullopt, [] { return offer_of("1.0"); },
       "channel offered v1.0, which is already installed \xE2\x80\x94 ignoring", std::nullopt, 1},
      {"re-apply of the same artifact", applied_once, std::nullopt, [] { return offer_of("2.0"); }, refused,
       applied_once, 1},
      // The update took effect: the record goes, even though the check then fails.
      {"record of this version", "{\"sha256\": \"" + kSha + "\", \"version\": \"1.0\", \"from\": \"0.9\"}",
       std::nullopt, [] () -> std::optional<UpdateOffer> { throw OSError(ENETUNREACH, "Network is unreachable"); },
       "update check failed, launching installed version: OSError('Network is unreachable')", std::nullopt, 1},
      // Not an object: reads as no record, and stays.
      {"record is a list", "[\"1.0\"]", std::nullopt, [] { return std::nullopt; }, "v1.0 is current", "[\"1.0\"]", 1},
      // Nested deeper than any file is read: unusable, so no record of this version either.
      {"record nested too deep", too_deep, std::nullopt, [] { return std::nullopt; }, "v1.0 is current", too_deep, 1},
      // An apply that never reached its swap has failed: its record goes.
      {"apply stopped before its swap", applied_once, std::nullopt, [] { return std::nullopt; }, "v1.0 is current",
       std::nullopt, 1, true},
      // Only where the installation may be updated is anything beside it looked at.
      {"apply stopped, unavailable", applied_once, "/opt is not writable", [] { return std::nullopt; },
       "self-update unavailable (/opt is not writable) \xE2\x80\x94 launching normally", applied_once, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedHome home;
    if (c.record) write_record(*c.record);
    Launch launch;
    launch.reason = c.reason;
    launch.check = c.check;
    launch.stopped_before_swap = c.stopped_before_swap;
    launch.run();
    EXPECT_EQ(updater_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(launch.checks, c.checks);
    EXPECT_EQ(launch.leftover_removals, c.checks);
    EXPECT_EQ(launch.downloads, 0);
    EXPECT_EQ(launch.main_windows, 0);
    EXPECT_FALSE(launch.toolkit.started());
    EXPECT_TRUE(launch.toolkit.windows().empty());
    EXPECT_EQ(record_text(), c.record_after);
  }
}

// Offers that only look like the refused one install: another letter case of the digest, an empty
// digest, a record made by another running version. So does the refused one itself when its
// apply stopped before the swap (what it unpacked was found beside the installation).
TEST(RunIfNeeded, RefusesOnlyTheSameArtifactFromTheSameVersion) {
  const struct {
    std::string record_sha, record_from, offer_sha;
    bool stopped_before_swap = false;
  } cases[] = {
      {kSha, "1.0", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
      {"", "1.0", ""},
      {kSha, "0.9", kSha},
      {kSha, "1.0", kSha, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer_sha + " from " + c.record_from + (c.stopped_before_swap ? ", stopped before the swap" : ""));
    testutil::ScopedHome home;
    write_record(json{{"sha256", c.record_sha}, {"version", "2.0"}, {"from", c.record_from}}.dump());
    Launch launch;
    launch.stopped_before_swap = c.stopped_before_swap;
    launch.check = [&] { return offer_of("2.0", c.offer_sha); };
    launch.run();
    EXPECT_EQ(launch.downloads, 1);
    EXPECT_EQ(updater_lines().at(0), "update available: v1.0 -> v2.0");
  }
}

// While another instance sharing this home holds the last-applied record's lock (recording an
// update of its own), neither a start that finds its own version recorded nor a new record touches
// the file or goes on; then each reads the record afresh, and the start keeps the other's record.
TEST(RunIfNeeded, TheRecordWaitsForAnotherProcessHoldingItsLock) {
  testutil::ScopedHome home;
  fsutil::make_dirs(paths::data_dir(), 0700);
  const std::string of_this = "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0\", \"from\": \"1.0\"}";
  const std::string others = "{\"sha256\": \"" + kSha + "\", \"version\": \"3.0\", \"from\": \"2.0\"}";
  const auto now_holds = [](std::optional<std::string> record) { return [record] { EXPECT_EQ(record_text(), record); }; };
  const testutil::HeldChange cases[] = {
      {"a start of the version recorded", of_this, others,
       [] {
         Launch launch;
         launch.reason = "no writable installation";
         launch.run("2.0");
       },
       now_holds(others)},
      {"an update recorded", of_this, std::nullopt, [] { record_applied(offer_of("3.0"), "2.0"); }, now_holds(others)},
  };
  for (const auto& c : cases) testutil::expect_change_waits_for_holder(last_applied_path(), c);
}

TEST(RunIfNeeded, InstallsBehindAProgressWindowWithTheMainWindowHidden) {
  testutil::ScopedHome home;
  Launch launch;
  launch.check = [] { return offer_of("2.0 \xC3\xA9"); };
  std::optional<std::string> record_at_apply;
  launch.apply = [&](const std::string&, const CancelFlag&) { record_at_apply = record_text(); };
  launch.run();

  EXPECT_EQ(updater_lines(), std::vector<std::string>{"update available: v1.0 -> v2.0 \xC3\xA9"});
  ASSERT_TRUE(launch.toolkit.started());
  EXPECT_FALSE(launch.toolkit.start_options().debug);
  EXPECT_EQ(launch.toolkit.start_options().icon, "/icons/korrin.png");
  EXPECT_TRUE(launch.ended);

  // The progress window first, then the main window, created hidden once and never shown. (What
  // the progress page shows is checked in a real window, in qt_toolkit_test.)
  const auto progress = launch.toolkit.window(0);
  const auto& o = progress->options();
  EXPECT_EQ(o.title, "Updating Pellam Desktop");
  EXPECT_EQ(o.html, PROGRESS_HTML);
  EXPECT_EQ(std::pair(o.width, o.height), std::pair(420, 180));
  EXPECT_TRUE(o.frameless);
  EXPECT_FALSE(o.easy_drag);
  EXPECT_FALSE(o.hidden);
  EXPECT_EQ(o.background_color, "#1a1a1a");
  EXPECT_EQ(o.js_api, nullptr);
  EXPECT_EQ(launch.main_windows, 1);
  EXPECT_EQ(launch.toolkit.window(1), launch.main_window);
  EXPECT_FALSE(launch.toolkit.window(1)->visible());
  EXPECT_FALSE(progress->destroyed());

  // One report per chunk, whole percentages.
  EXPECT_EQ(progress->scripts(), (std::vector<std::string>{"setProgress(33)", "setProgress(66)", "setProgress(100)"}));
  // The record is in place when the apply starts: the offer's digest and version, and from whom.
  EXPECT_EQ(launch.applied, std::vector<std::string>{"/updates/Korrin-2.0.tar.gz"});
  EXPECT_EQ(record_at_apply, "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0 \\u00e9\", \"from\": \"1.0\"}");
}

// A failed download or apply: one line, the record forgotten, the main window revealed, the
// progress window gone; the loop then runs on and its end still ends the process.
TEST(RunIfNeeded, AFailedUpdateRevealsTheInstalledBuild) {
  const struct {
    const char* what;
    bool download_fails;
    std::string line;
  } cases[] = {
      {"download", true,
       "update FAILED, launching installed version: UpdateError('artifact SHA-256 mismatch')"},
      {"apply", false,
       "update FAILED, launching installed version: UpdateError('update.tar.gz does not contain a bin/ directory')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedHome home;
    Launch launch;
    launch.check = [] { return offer_of("2.0"); };
    if (c.download_fails)
      launch.download = [](const Progress&) -> VerifiedArtifact { throw UpdateError("artifact SHA-256 mismatch"); };
    launch.apply = [](const std::string&, const CancelFlag&) {
      throw UpdateError("update.tar.gz does not contain a bin/ directory");
    };
    launch.run();
    EXPECT_EQ(updater_lines(), (std::vector<std::string>{"update available: v1.0 -> v2.0", c.line}));
    EXPECT_EQ(record_text(), std::nullopt);
    EXPECT_TRUE(launch.toolkit.window(1)->visible());
    EXPECT_TRUE(launch.toolkit.window(0)->destroyed());
    EXPECT_FALSE(launch.toolkit.start_options().debug);
    EXPECT_TRUE(launch.ended);
  }
}

// The loop ends (a quit signal) while the update runs: an apply under way is stopped and waited
// for, a download is left to be cut off; either way the record goes before the process ends, no
// window is touched any more, and nothing is installed. The signal handlers are process-wide, so
// this runs in a process of its own.
TEST(RunIfNeeded, TheEndOfTheLoopStopsTheUpdate) {
  if (!testutil::alone_in_process()) return testutil::rerun_in_own_process();
  platform::toolkit::catch_quit_signals();
  const std::string stopped =
      "update stopped, nothing installed: UpdateError('update.tar.gz was not installed: the update was stopped')";
  for (const bool applying : {true, false}) {
    SCOPED_TRACE(applying ? "applying" : "downloading");
    testutil::ScopedHome home;
    // Another artifact's record, as a launch may find it.
    write_record(json{{"sha256", "0123"}, {"version", "2.0"}, {"from", "1.0"}}.dump());
    Launch launch;
    launch.check = [] { return offer_of("2.0"); };
    std::promise<void> let_download_end;
    auto download_ended = let_download_end.get_future();
    std::optional<std::string> record_at_apply;
    launch.download = [&](const Progress&) {
      if (!applying) {
        ::raise(SIGTERM);
        download_ended.wait();  // the download is cut off only when the process ends
        throw UpdateError("update.tar.gz was not installed: the update was stopped");
      }
      return VerifiedArtifact{"/updates/Korrin-2.0.tar.gz", {}, kSha};
    };
    launch.apply = [&](const std::string&, const CancelFlag& stop) {
      record_at_apply = record_text();
      ::raise(SIGTERM);
      if (!stop.wait_for(std::chrono::seconds(30))) ADD_FAILURE() << "the apply was not asked to stop";
      throw UpdateError("update.tar.gz was not installed: the update was stopped");
    };
    launch.run();

    EXPECT_TRUE(launch.ended);
    EXPECT_EQ(launch.record_at_end, std::nullopt);
    EXPECT_EQ(launch.applied.size(), applying ? 1u : 0u);
    if (applying) {
      EXPECT_EQ(record_at_apply, "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0\", \"from\": \"1.0\"}");
    } else {
      // The worker, let go after the loop's end, writes no record and applies nothing.
      let_download_end.set_value();
      for (int i = 0; i < 3000 && updater_lines().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(record_text(), std::nullopt);
      EXPECT_TRUE(launch.applied.empty());
    }
    EXPECT_EQ(updater_lines(), (std::vector<std::string>{"update available: v1.0 -> v2.0",
                                                         "the program is ending \xE2\x80\x94 stopping the update to v2.0",
                                                         stopped}));
    EXPECT_FALSE(launch.toolkit.window(1)->visible());
    EXPECT_FALSE(launch.toolkit.window(0)->destroyed());
  }
}

TEST(ProgressPercent, TruncatedWholePercentages) {
  const struct {
    std::uint64_t done, total;
    int percent;
  } cases[] = {{0, 0, 0}, {5, 0, 0}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {1ull << 62, 1ull << 62, 100}, {999, 1000, 99}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

// A page that stops answering holds the download up once, for the bound, and never again; once
// it answers, it gets the newest percentage.
TEST(ProgressReporter, AHungPageHoldsTheDownloadUpOnceForTheBound) {
  class HungWindow : public FakeWindow {
   public:
    HungWindow() : FakeWindow({}) {}
    json evaluate_js(const std::string& script) override {
      std::unique_lock<std::mutex> lock(mu);
      seen.push_back(script);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return nullptr;
    }
    void release() {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
      cv.notify_all();
    }
    std::vector<std::string> wait_for(size_t n) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
      return seen;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    bool released = false;
  };
  auto window = std::make_shared<HungWindow>();
  {
    ProgressReporter reporter(window, std::chrono::milliseconds(200));
    window->fire_loaded();
    const auto started = std::chrono::steady_clock::now();
    reporter.report(1, 4);  // the page never answers this one in time
    const auto first = std::chrono::steady_clock::now() - started;
    EXPECT_GE(first, std::chrono::milliseconds(200));
    for (std::uint64_t done = 2; done <= 4; ++done) reporter.report(done, 4);
    // Later reports did not wait for the page at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, first + std::chrono::seconds(1));
    window->release();
    EXPECT_EQ(window->wait_for(2), (std::vector<std::string>{"setProgress(25)", "setProgress(100)"}));
  }
}

}  // namespace
}  // namespace core::updater
