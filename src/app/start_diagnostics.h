// Checks the start-up sequence runs before the main window: the web-view runtime on Windows, the
// content types the page bundle depends on, the toolkit's own log routed into the diagnostic log,
// and the error box of a start that failed. Main thread, before the event loop.
#pragma once

#include <memory>
#include <string>

#include "platform/toolkit/toolkit.h"

namespace app {

// Windows only: the web-view runtime's presence. This toolkit carries its own web engine, so
// there is no separate runtime to look for and nothing is logged.
void check_windows_runtime();

// Pins ".js" to "text/javascript" and ".css" to "text/css" in the process-wide MIME table and logs
// what the table held before: "mime types before pin: {'.js': ..., '.css': ...} (pinned ...)".
void pin_mime_types();

// Copies the toolkit's log records into the diagnostic log as "[<logger>] <LEVEL> <message>", the
// message kept to one line (a record's trace follows on continuation lines).
class ToDiag : public platform::toolkit::LogHandler {
 public:
  void emit(const platform::toolkit::LogRecord& record) override;  // never throws
};

// Attaches one ToDiag to the toolkit's logger and returns it. Called once, before the toolkit is
// made, so its first records are kept too.
std::shared_ptr<ToDiag> route_toolkit_logs(platform::toolkit::Logger& logger);

// Windows: a modal error box titled "Pellam Desktop — startup error" showing `text`. Elsewhere
// nothing. Never throws.
void fatal_dialog(const std::string& text);

// The text of the start-up failure box, naming the diagnostic log's path.
std::string startup_failure_text(const std::string& log_path);

}  // namespace app
