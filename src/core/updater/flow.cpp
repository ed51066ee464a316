#include "core/updater/flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/record_lock.h"
#include "core/text.h"
#include "core/updater/apply.h"
#include "core/updater/log.h"

namespace core::updater {

const char* const PROGRESS_HTML = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
html, body { margin: 0; height: 100%; background: #1a1a1a; color: #eee;
  font: 14px -apple-system, "Segoe UI", system-ui, sans-serif; }
body { display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 14px; }
#bar { width: 280px; height: 6px; background: #333; border-radius: 3px; overflow: hidden; }
#fill { height: 100%; width: 0; background: #4ade80; transition: width 0.2s; }
#pct { opacity: 0.6; }
</style>
</head>
<body>
<div>Updating Pellam Desktop&#x2026;</div>
<div id="bar"><div id="fill"></div></div>
<div id="pct">starting</div>
<script>
function setProgress(p) {
  document.getElementById("fill").style.width = p + "%";
  document.getElementById("pct").textContent = p + "%";
}
</script>
</body>
</html>
)html";

namespace {

using json = nlohmann::ordered_json;

// The record holds the offer's sha256 and version, each at most a manifest's length, every byte
// of them escaped at most six times over; a larger file is not one we wrote.
constexpr std::size_t MAX_LAST_APPLIED_BYTES = 8 * MAX_MANIFEST_BYTES;

// The first `n` characters (code points) of `s`.
std::string first_chars(const std::string& s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) text::next_code_point(s, pos);
  return s.substr(0, pos);
}

bool member_equals(const json& record, const char* key, const std::string& value) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get<std::string>() == value;
}

// What the worker of one update has reached, shared with the end of the loop, which must undo
// whatever has not been handed off: the record, and what the apply unpacked.
class UpdateRun {
 public:
  explicit UpdateRun(std::string version) : version_(std::move(version)) {}

  const CancelFlag& stop() const { return stop_; }

  // The worker, with the artifact in hand: writes the record and goes on to apply, unless the
  // loop has ended (false: nothing more is done).
  bool start_apply(const UpdateOffer& offer, const std::string& running_version) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ending_) return false;
    phase_ = Phase::applying;
    record_applied(offer, running_version);
    return true;
  }

  // The worker, once the apply has handed the update off (it ends the process then; a stand-in
  // may return): nothing is left to undo.
  void handed_off() {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::finished;
    cv_.notify_all();
  }

  // The worker, when the download or the apply failed: the failure is logged and the record goes,
  // both before the end of the loop may end the process. True when the loop had ended meanwhile:
  // the failure is the stop it asked for, and there are no windows to reveal.
  bool failed(const std::exception& e) {
    std::lock_guard<std::mutex> lock(mu_);
    log((ending_ ? "update stopped, nothing installed: " : "update FAILED, launching installed version: ") + repr(e));
    forget_applied();
    phase_ = Phase::finished;
    cv_.notify_all();
    return ending_;
  }

  // The end of the loop: stops an update that has not been handed off, and waits (at most
  // STOP_WAIT_MS) for an apply under way to undo its work. A download is left to be cut off.
  void end() {
    std::unique_lock<std::mutex> lock(mu_);
    ending_ = true;
    if (phase_ == Phase::finished) return;
    stop_.set();
    log("the program is ending \xE2\x80\x94 stopping the update to v" + version_);
    if (phase_ == Phase::downloading) {
      forget_applied();
      return;
    }
    if (!cv_.wait_for(lock, std::chrono::milliseconds(STOP_WAIT_MS), [&] { return phase_ != Phase::applying; }))
      log("the update to v" + version_ + " did not stop within " + std::to_string(STOP_WAIT_MS / 1000) +
          " s \xE2\x80\x94 ending all the same");
  }

 private:
  enum class Phase { downloading, applying, finished };
  const std::string version_;  // the offer's
  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::downloading;
  bool ending_ = false;
  CancelFlag stop_;
};

}  // namespace

std::string last_applied_path() { return fsutil::join(paths::data_dir(), LAST_APPLIED_NAME); }

json last_applied() {
  try {
    json record = json_text::parse(fsutil::read_regular_file(last_applied_path(), MAX_LAST_APPLIED_BYTES));
    if (record.is_object()) return record;
  } catch (const std::exception&) {
    // No record, or one that cannot be read: as if none.
  }
  return json::object();
}

void record_applied(const UpdateOffer& offer, const std::string& running_version) {
  try {
    const std::string path = paths::data_file(LAST_APPLIED_NAME);
    const json_text::json record = {
        {"sha256", offer.sha256}, {"version", offer.version}, {"from", running_version}};
    // Under the record's lock between processes, so a start that is forgetting another record
    // never removes this one.
    const fsutil::Fd held = record_lock::hold(path);
    fsutil::write_file_atomic(path, json_text::dump(record), 0644);
  } catch (const std::exception&) {
    // The update goes on without a record.
  }
}

namespace {

// Deletes the record; the caller holds its lock. Never fails.
void unlink_applied() {
  try {
    ::unlink(last_applied_path().c_str());
  } catch (const std::exception&) {
  }
}

}  // namespace

void forget_applied() {
  try {
    const fsutil::Fd held = record_lock::hold(last_applied_path());
    unlink_applied();
  } catch (const std::exception&) {
  }
}

namespace {

// Deletes the record when it is of `version`: the update it describes has taken effect. Read
// again under the record's lock between processes before it goes, since another instance sharing
// this home may have recorded an update of its own meanwhile. Never fails.
void forget_applied_of(const std::string& version) {
  if (!member_equals(last_applied(), "version", version)) return;
  try {
    const fsutil::Fd held = record_lock::hold(last_applied_path());
    if (member_equals(last_applied(), "version", version)) unlink_applied();
  } catch (const std::exception&) {
  }
}

}  // namespace

int progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
}

struct ProgressReporter::State {
  std::shared_ptr<platform::toolkit::Window> window;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> pending;  // the newest percentage the page has not been sent yet
  bool busy = false;           // an evaluation is waiting for the page
  bool stuck = false;          // the page once kept a report waiting past the bound
  bool stop = false;
  bool loaded = false;  // the page has loaded, and setProgress exists
  std::chrono::milliseconds answer_wait{PROGRESS_ANSWER_MS};

  void serve() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return (pending.has_value() && loaded) || stop; });
      if (stop) return;
      const int percent = *pending;
      pending.reset();
      busy = true;
      lock.unlock();
      try {
        window->evaluate_js("setProgress(" + std::to_string(percent) + ")");
      } catch (...) {
        // A report that fails changes nothing for the download.
      }
      lock.lock();
      busy = false;
      stuck = false;
      cv.notify_all();
    }
  }
};

ProgressReporter::ProgressReporter(std::shared_ptr<platform::toolkit::Window> window,
                                   std::chrono::milliseconds answer_wait)
    : state_(std::make_shared<State>()) {
  state_->window = std::move(window);
  state_->answer_wait = answer_wait;
  std::weak_ptr<State> weak = state_;
  state_->window->on_loaded([weak] {
    if (auto state = weak.lock()) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->loaded = true;
      state->cv.notify_all();
    }
  });
  // Detached: the thread keeps the state alive and ends after the reporter, once the page has
  // answered its last evaluation; nothing ever waits for a page that never answers.
  std::thread([state = state_] { state->serve(); }).detach();
}

ProgressReporter::~ProgressReporter() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
}

void ProgressReporter::report(std::uint64_t done, std::uint64_t total) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->pending = progress_percent(done, total);
  state_->cv.notify_all();
  if (state_->stuck) return;
  const bool answered = state_->cv.wait_for(lock, state_->answer_wait,
                                            [&] { return !state_->pending && !state_->busy; });
  if (!answered) state_->stuck = true;
}

FlowSteps FlowSteps::real() {
  FlowSteps s;
  s.cannot_update_reason = [] { return core::updater::cannot_update_reason(); };
  s.remove_leftovers = [] { return core::updater::remove_update_leftovers(); };
  s.check = [](const std::string& version) { return core::updater::check(version); };
  s.download = [](const UpdateOffer& offer, const Progress& on_progress) {
    return core::updater::download(offer.url, offer.sha256, offer.size, on_progress);
  };
  // The apply reads the bytes that were hashed through their descriptor, never by name again,
  // and holds what it reads there to the signed SHA-256.
  s.apply = [](const VerifiedArtifact& artifact, const CancelFlag& stop) {
    core::updater::apply(artifact.path, artifact.fd.get(), artifact.sha256, &stop);
  };
  s.end_process = [] { ::_exit(0); };
  return s;
}

void run_if_needed(platform::toolkit::Toolkit& toolkit, const std::string& version, const MainWindowFactory& on_abort,
                   const std::optional<std::string>& icon, const FlowSteps& steps) {
  // A record of this very version means the update it describes has taken effect.
  forget_applied_of(version);

  const std::optional<std::string> reason = steps.cannot_update_reason();
  if (reason && !reason->empty()) {
    log("self-update unavailable (" + *reason + ") \xE2\x80\x94 launching normally");
    return;
  }
  // Only beside an installation no one else may change: what lies there is the swap's own. An
  // apply that never reached its swap has failed, and its record must not refuse it again.
  if (steps.remove_leftovers && steps.remove_leftovers()) forget_applied();

  std::optional<UpdateOffer> found;
  try {
    found = steps.check(version);
  } catch (const std::exception& e) {
    log("update check failed, launching installed version: " + repr(e));
    return;
  }
  if (!found) {
    log("v" + version + " is current");
    return;
  }
  const UpdateOffer offer = *found;
  if (offer.version == version) {
    log("channel offered v" + version + ", which is already installed \xE2\x80\x94 ignoring");
    return;
  }
  const json record = last_applied();
  if (!offer.sha256.empty() && member_equals(record, "sha256", offer.sha256) &&
      member_equals(record, "from", version)) {
    log("REFUSING to re-apply " + first_chars(offer.sha256, 12) +
        "\xE2\x80\xA6 \xE2\x80\x94 already applied, yet this build is still v" + version +
        " while the manifest claims v" + offer.version +
        ". The published artifact does not contain the version the manifest advertises; re-publish it. "
        "Launching normally.");
    return;
  }
  log("update available: v" + version + " -> v" + offer.version);

  platform::toolkit::WindowOptions progress_options;
  progress_options.title = PROGRESS_TITLE;
  progress_options.html = PROGRESS_HTML;
  progress_options.width = PROGRESS_WIDTH;
  progress_options.height = PROGRESS_HEIGHT;
  progress_options.frameless = true;
  progress_options.easy_drag = false;
  progress_options.background_color = "#1a1a1a";
  const std::shared_ptr<platform::toolkit::Window> progress = toolkit.create_window(progress_options);
  // Made now, so it cannot miss the page's load.
  auto reporter = std::make_shared<ProgressReporter>(progress);
  const std::shared_ptr<platform::toolkit::Window> main_window = on_abort(true);

  auto run = std::make_shared<UpdateRun>(offer.version);
  auto worker = [steps, offer, version, progress, main_window, reporter, run] {
    try {
      const VerifiedArtifact artifact =
          steps.download(offer, [&](std::uint64_t done, std::uint64_t total) { reporter->report(done, total); });
      if (!run->start_apply(offer, version)) return;
      steps.apply(artifact, run->stop());
      run->handed_off();
    } catch (const std::exception& e) {
      if (run->failed(e)) return;
      if (main_window) main_window->show();
      progress->destroy();
    }
  };
  platform::toolkit::StartOptions start;
  start.debug = false;  // whatever the shell's setting: neither window opens the inspector
  start.icon = icon;
  start.func = worker;
  toolkit.start(start);
  run->end();
  steps.end_process();
}

}  // namespace core::updater
