#include "app/self_update.h"

#include <cstdio>
#include <exception>

#include "app/start_diagnostics.h"
#include "app/startup.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/single_instance.h"
#include "core/updater/apply.h"
#include "core/updater/flow.h"

namespace app {

std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--apply-update") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

void run_apply_update(const std::string& path) {
  // Replacing files under a running instance could leave a broken installation.
  if (!core::single_instance::acquire()) {
    core::diag::write(std::string("--apply-update refused: ") + ALREADY_RUNNING_TEXT);
    std::fprintf(stderr, "%s\n", ALREADY_RUNNING_TEXT);
    fatal_dialog(ALREADY_RUNNING_TEXT);
    end_process(1);
  }
  try {
    core::updater::apply(path);
  } catch (const std::exception& e) {
    core::diag::write("--apply-update FAILED: " + core::repr(e));
    std::fprintf(stderr, "Update failed: %s\n", e.what());
    try {
      fatal_dialog(std::string("Update failed.\n\n") + e.what() + "\n\nSee " + core::diag::log_path());
    } catch (const std::exception&) {
      // No log folder for the box to name: the status still says it failed.
    }
  }
  end_process(1);
}

void run_update_check(platform::toolkit::Toolkit& toolkit, const MainWindowInputs& inputs) {
  const std::string version = bundled_version();
  if (version.empty()) {
    core::diag::write("no bundled VERSION file \xE2\x80\x94 skipping update check");
    return;
  }
  core::updater::FlowSteps steps = core::updater::FlowSteps::real();
  // The update's own loop ends the run as the shell's does, without the shell's last line.
  steps.end_process = [] { end_after_event_loop(); };
  core::updater::run_if_needed(
      toolkit, version, [&inputs](bool hidden) { return create_main_window(inputs, hidden); }, window_icon(), steps);
}

}  // namespace app
