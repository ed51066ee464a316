// The shell's side of self-update: the offline update of "--apply-update <file>", and the update
// check of the start-up sequence with the main-window factory, the icon and the installed version.
// main.cpp calls these; the updater itself lives in core/updater.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "platform/toolkit/toolkit.h"

namespace app {

inline constexpr const char* ALREADY_RUNNING_TEXT =
    "Pellam Desktop is already running. Quit it, then run the update again.";

// The argument after the first "--apply-update" among `args` (program path first, not examined),
// verbatim; nullopt when no argument is exactly "--apply-update" or it is the last one.
std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args);

// The offline update of `path`, as given on the command line. Takes the single-instance lock
// first; another instance holding it ends the process with status 1 and the refusal logged and on
// standard error, before the file is looked at. Otherwise applies the file, which ends the process
// with status 0 once the replacement runs; any failure is logged ("--apply-update FAILED: ..."),
// written to standard error ("Update failed: ...") and ends the process with status 1. Main thread.
[[noreturn]] void run_apply_update(const std::string& path);

// The update check before the main window opens: with the installed version (bundled_version()),
// runs the update flow with create_main_window over `inputs` as its factory and the window icon;
// it returns only when nothing is installed (otherwise the flow runs the event loop and ends the
// process). Without a version it logs "no bundled VERSION file — skipping update check". Errors of
// the flow's windows and loop reach the caller. Main thread, inside the guarded start-up block.
void run_update_check(platform::toolkit::Toolkit& toolkit, const MainWindowInputs& inputs);

}  // namespace app
