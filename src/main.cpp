// Korrin: the entry point. Decides what kind of launch this is, holds the single-instance lock,
// opens the main window on the page bundle and runs the event loop until the last window closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/api_factory.h"
#include "app/callback_focus.h"
#include "app/main_window.h"
#include "app/self_update.h"
#include "app/start_diagnostics.h"
#include "app/startup.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/phantom_bridge.h"
#include "core/single_instance.h"
#include "core/storage/s3_upload.h"
#include "platform/toolkit/toolkit.h"
#include "platform/vault/vault.h"

namespace {

// Everything from the bridge object to the end of the event loop. Ordinary errors go to the
// caller's failure handler.
[[noreturn]] void run_window(platform::toolkit::Toolkit& toolkit) {
  // The vault's own thread needs the toolkit's application object, which exists by now.
  std::unique_ptr<core::BridgeObject> api = app::make_api(toolkit, platform::vault::system_vault());
  app::MainWindowInputs inputs;
  inputs.toolkit = &toolkit;
  inputs.api = api.get();
  inputs.index_html = app::resource("ui/dist/index.html");
  struct stat st {};
  bool bundle_exists = ::stat(inputs.index_html.c_str(), &st) == 0;
  core::diag::write("ui bundle: " + inputs.index_html + " exists=" + (bundle_exists ? "True" : "False"));
  toolkit.settings().open_devtools_in_debug = false;
  const char* debug_env = std::getenv("KORRIN_DEBUG");
  bool debug = std::string(debug_env ? debug_env : "0") == "1";
  // Returns only when there is nothing to install.
  app::run_update_check(toolkit, inputs);

  app::create_main_window(inputs);
  core::diag::write("window created; starting event loop");
  platform::toolkit::StartOptions start;
  start.debug = debug;
  start.icon = app::window_icon();
  toolkit.start(start);

  core::diag::write("event loop exited cleanly");
  // Threads still running (calls from the page, the file servers) are cut off on purpose.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv, argv + argc);
    core::paths::set_program_path(args.empty() ? std::string() : args[0]);
    // The HTTPS trust (the uploads' and the wallet broadcasts' own) is loaded before anything else:
    // without its CA bundle the program ends here.
    core::storage::s3_upload::ssl_context();
    core::phantom_bridge::rpc_tls();
    core::diag::scrub_existing_log();
    core::diag::write(app::start_line(args));
    // An offline update ends the process either way.
    if (auto update_file = app::pending_apply_update_path(args)) app::run_apply_update(*update_file);
    if (!core::single_instance::acquire()) {
      // Another user's program on the port is no instance of ours: a failure, not a duplicate.
      if (auto refusal = app::lock_refusal(core::single_instance::LOCK_PORT)) {
        core::diag::write(*refusal);
        std::fprintf(stderr, "%s\n", refusal->c_str());
        std::fflush(nullptr);
        ::_exit(1);
      }
      core::diag::write("another instance is already running \xE2\x80\x94 duplicate launch, exiting");
      std::fflush(nullptr);
      ::_exit(0);
    }
    app::check_windows_runtime();
    app::pin_mime_types();
    // The toolkit's own logger: warnings and worse reach the diagnostic log (and standard error).
    platform::toolkit::Logger webview_log("webview", platform::toolkit::Level::warning);
    app::route_toolkit_logs(webview_log);
    try {
      // First in the guarded block, before any thread starts: a window system that cannot start is
      // a start-up failure like any other, logged and shown as one.
      std::unique_ptr<platform::toolkit::Toolkit> toolkit = platform::toolkit::create_toolkit(argc, argv, webview_log);
      app::focus_windows_of(*toolkit);
      run_window(*toolkit);
    } catch (const std::exception& e) {
      core::diag::write("STARTUP FAILED:\n" + core::repr(e));
      app::fatal_dialog(app::startup_failure_text(core::diag::log_path()));
      throw;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", core::repr(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
  }
  // Ends at once: tearing down a half-built window layer is not worth the risk of a crash on exit.
  std::fflush(nullptr);
  ::_exit(1);
}
