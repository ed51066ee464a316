#include "app/start_diagnostics.h"

#include <optional>

#include "core/diag.h"
#include "core/mime.h"
#include "core/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace app {
namespace {

std::string mapping_item(const char* ext, const std::optional<std::string>& type) {
  return "'" + std::string(ext) + "': " + (type ? "'" + *type + "'" : std::string("None"));
}

}  // namespace

void check_windows_runtime() {
  // The web engine ships inside the program on every system, so there is no separately installed
  // runtime whose absence could leave the window blank.
}

void pin_mime_types() {
  std::optional<std::string> js = core::mime::guess_type("x.js");
  std::optional<std::string> css = core::mime::guess_type("x.css");
  core::mime::add_type("text/javascript", ".js");
  core::mime::add_type("text/css", ".css");
  core::diag::write("mime types before pin: {" + mapping_item(".js", js) + ", " + mapping_item(".css", css) +
                    "} (pinned .js=text/javascript .css=text/css)");
}

void ToDiag::emit(const platform::toolkit::LogRecord& record) {
  try {
    // The record's message may quote the page (console text, addresses): it stays one line, so a
    // line break in it cannot forge a line of its own. A trace follows on continuation lines.
    std::string line = "[" + record.logger + "] " + platform::toolkit::level_name(record.level) + " " +
                       core::diag::one_line(record.message);
    if (!record.trace.empty()) line += "\n" + record.trace;
    core::diag::write(line);
  } catch (...) {
  }
}

std::shared_ptr<ToDiag> route_toolkit_logs(platform::toolkit::Logger& logger) {
  auto handler = std::make_shared<ToDiag>();
  logger.add_handler(handler);
  return handler;
}

void fatal_dialog([[maybe_unused]] const std::string& text) {
#ifdef _WIN32
  try {
    auto wide = [](const std::string& s) {
      int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
      std::wstring w(n > 0 ? n : 0, L'\0');
      if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
      return w;
    };
    MessageBoxW(nullptr, wide(text).c_str(), wide("Pellam Desktop \xE2\x80\x94 startup error").c_str(), 16);
  } catch (...) {
  }
#endif
}

std::string startup_failure_text(const std::string& log_path) {
  return "Pellam Desktop could not start.\n\nPlease send this log file to the Pellam Desktop team:\n" + log_path;
}

}  // namespace app
