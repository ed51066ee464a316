// The start-up update flow: asked once by the start-up sequence before the main window exists,
// it decides whether this launch installs a different build. When there is nothing to install it
// returns and the start goes on. Otherwise it never returns: it shows a progress window, has the
// shell build the main window hidden, and runs the toolkit's one event loop itself with a worker
// that downloads the offer, records it in last_update.json and applies it (which ends the
// process); any failure there reveals the main window and the installed build runs on in the same
// loop. When that loop ends, so does the process (status 0); a loop that ends (a quit signal, the
// windows closed) while the worker has not handed the update off yet first stops it: the update
// is undone (its record forgotten, its unpacking folder removed; see STOP_WAIT_MS) and nothing is
// installed.
//
// last_update.json, in the data folder: {"sha256": <offer's>, "version": <offer's>, "from":
// <running version>}, one line, ", " and ": ", non-ASCII escaped. Written just before an apply,
// forgotten once the update has taken effect or has failed; while it names an artifact that did
// not change the version, the flow refuses to apply that artifact again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/cancel_flag.h"
#include "core/updater/manifest.h"
#include "core/updater/transport.h"
#include "platform/toolkit/toolkit.h"

namespace core::updater {

inline constexpr const char* LAST_APPLIED_NAME = "last_update.json";
inline constexpr const char* PROGRESS_TITLE = "Updating Pellam Desktop";
inline constexpr int PROGRESS_WIDTH = 420;
inline constexpr int PROGRESS_HEIGHT = 180;
// How long one progress report waits for the page's answer. A page that has not answered by then
// is taken for stuck: later reports do not wait while it still owes that answer, and the newest
// percentage goes in once it answers, so a hung page never holds the download up past this once.
inline constexpr int PROGRESS_ANSWER_MS = 2000;
// How long the end of the loop waits for an apply under way to stop and remove what it unpacked.
// An apply that takes longer (a stuck drive) is cut off with the process: the next start removes
// what it left and forgets its record.
inline constexpr int STOP_WAIT_MS = 10000;

// The progress page: a line of text, a bar, a percentage ("starting" at first), and
// setProgress(p), which moves the bar to p percent.
extern const char* const PROGRESS_HTML;

// <data folder>/last_update.json.
std::string last_applied_path();

// The record; an empty object when it is missing, unreadable, not JSON or not an object.
// Never throws except on memory exhaustion.
nlohmann::ordered_json last_applied();

// Writes the record for `offer` applied by `running_version` over any earlier one (the data folder
// made when missing, not its parents). Never fails: on error the update goes on without one.
void record_applied(const UpdateOffer& offer, const std::string& running_version);

// Deletes the record, under its lock between processes. Never fails.
void forget_applied();

// done × 100 / total truncated toward zero; 0 when total is 0.
int progress_percent(std::uint64_t done, std::uint64_t total);

// Pushes the download's progress into the progress page as "setProgress(<percent>)", one exchange
// with the page per report, each waiting for its answer at most `answer_wait` (see
// PROGRESS_ANSWER_MS). Nothing is evaluated before the page has loaded (its script defines
// setProgress), so the reporter must be made before the window's loop starts. Evaluation errors are
// ignored. The evaluations run on a thread of the reporter's own, which ends after the reporter
// once the page has answered (or its window has gone).
class ProgressReporter {
 public:
  explicit ProgressReporter(std::shared_ptr<platform::toolkit::Window> window,
                            std::chrono::milliseconds answer_wait = std::chrono::milliseconds(PROGRESS_ANSWER_MS));
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  void report(std::uint64_t done, std::uint64_t total);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The shell's main-window factory: builds the main window, hidden when asked.
using MainWindowFactory = std::function<std::shared_ptr<platform::toolkit::Window>(bool hidden)>;

// What the flow reaches besides the toolkit. real() gives the updater's own; tests replace some.
struct FlowSteps {
  std::function<std::optional<std::string>()> cannot_update_reason;
  // Removes what earlier updates left beside the installation; true when one of them stopped
  // before its swap (its record then goes). May be empty.
  std::function<bool()> remove_leftovers;
  std::function<std::optional<UpdateOffer>(const std::string& version)> check;
  std::function<VerifiedArtifact(const UpdateOffer& offer, const Progress& on_progress)> download;
  // Ends the process on success; once `stop` is set, gives up (throwing) unless handed off already.
  std::function<void(const VerifiedArtifact& artifact, const CancelFlag& stop)> apply;
  std::function<void()> end_process;  // after the loop: ends at once, status 0
  static FlowSteps real();
};

// The flow above for the running `version` (not empty). Returns only when nothing is installed;
// each such outcome is logged. Errors of cannot_update_reason (other than a reason), of creating
// the windows and of starting the loop reach the caller; the check's are logged. Main thread.
void run_if_needed(platform::toolkit::Toolkit& toolkit, const std::string& version, const MainWindowFactory& on_abort,
                   const std::optional<std::string>& icon, const FlowSteps& steps = FlowSteps::real());

}  // namespace core::updater
