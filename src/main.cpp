// Korrin: the entry point and the whole start-up, run once on the main thread in a fixed order.
// Before any window exists it decides what kind of launch this is: a callback handed over by the
// system, to forward to the running instance; a duplicate launch, which forwards a password-reset
// link and ends; or a normal launch, which starts the callback relay, creates the bridge object,
// opens the main window on the page bundle and runs the event loop until the last window closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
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
#include "core/fsutil.h"
#include "core/https_trust.h"
#include "core/oauth_bridge.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "platform/toolkit/quit_signals.h"
#include "platform/toolkit/toolkit.h"
#include "platform/vault/vault.h"

namespace {

// A callback URL that only the running instance can use: hand it over and end, whatever came of it.
[[noreturn]] void hand_off(const std::string& what, const std::string& url) {
  // A URL from outside stays on its one line, whatever it holds.
  core::diag::write("forwarding " + what + " callback to running instance: " + core::diag::one_line(url));
  core::oauth_bridge::forward_callback_url(url);
  app::end_process(0);
}

// Another instance holds the lock: pass it the reset link this launch carries, catch a callback
// the system sent here by mistake (macOS), and end without a window.
[[noreturn]] void duplicate_launch(const std::optional<std::string>& reset_password_url) {
  // Anything on the port but a listener of this user is no instance of ours: a failure, not a
  // duplicate.
  if (auto refusal = app::lock_refusal(core::single_instance::LOCK_PORT)) {
    core::diag::write(*refusal);
    std::fprintf(stderr, "%s\n", refusal->c_str());
    app::end_process(1);
  }
  core::diag::write("another instance is already running \xE2\x80\x94 duplicate launch, exiting");
  if (reset_password_url) {
    core::diag::write("forwarding pellam://app-open (reset-password) callback to running instance: " +
                      core::diag::one_line(*reset_password_url));
    core::oauth_bridge::forward_callback_url(*reset_password_url);
  }
  core::oauth_bridge::wait_briefly_for_stray_callback_and_forward();
  app::end_process(0);
}

// Everything of a normal launch that can fail as a start-up failure: from the window system to
// the end of the event loop. `step` names what runs, for the failure's trace.
[[noreturn]] void run_guarded(int& argc, char** argv, platform::toolkit::Logger& webview_log,
                              const std::optional<std::string>& reset_password_url, const char*& step) {
  // First, before any thread of ours starts (it forks to ask whether the window system can
  // start): a window system that cannot start fails here like any other step.
  step = "starting the window system";
  std::unique_ptr<platform::toolkit::Toolkit> toolkit = platform::toolkit::create_toolkit(argc, argv, webview_log);
  app::focus_windows_of(*toolkit);

  // From here a signal that would end the process quits the event loop instead (or, sent before
  // the loop runs, ends it as soon as it does), so the usual end below still runs.
  step = "catching the quit signals";
  platform::toolkit::catch_quit_signals();
  step = "starting the callback relay";
  core::oauth_bridge::start_callback_relay();
  // A URL the system hands this running instance as an event (macOS) arrives through the toolkit,
  // whose event loop takes the system's URL events over once it runs.
  step = "routing the toolkit's URL events";
  app::route_url_events_of(*toolkit);
  if (reset_password_url) {
    step = "pre-delivering the reset-password callback";
    core::diag::write("pre-delivering pellam://app-open (reset-password) callback from this launch: " +
                      core::diag::one_line(*reset_password_url));
    core::oauth_bridge::deliver_reset_password_callback(*reset_password_url);
  }

  step = "creating the bridge object";
  // The vault's own thread needs the toolkit's application object, which exists by now.
  std::unique_ptr<core::BridgeObject> api = app::make_api(*toolkit, platform::vault::system_vault());
  app::MainWindowInputs inputs;
  inputs.toolkit = toolkit.get();
  inputs.api = api.get();
  step = "locating the page bundle";
  inputs.index_html = app::resource("ui/dist/index.html");
  struct stat st {};
  const bool bundle_exists = ::stat(inputs.index_html.c_str(), &st) == 0;
  core::diag::write("ui bundle: " + inputs.index_html + " exists=" + (bundle_exists ? "True" : "False"));

  // A launch that carries a reset link goes straight to the page that waits for it.
  if (!reset_password_url) {
    step = "checking for an update";
    // Returns only when there is nothing to install.
    app::run_update_check(*toolkit, inputs);
  }

  step = "creating the main window";
  app::create_main_window(inputs);
  core::diag::write("window created; starting event loop");
  step = "running the event loop";
  // Debug mode makes the inspector available; it never opens by itself.
  toolkit->start(app::start_options(*toolkit));

  app::end_after_event_loop("event loop exited cleanly");
}

}  // namespace

int main(int argc, char** argv) {
  // The file system's own clock, coarse as its time stamps: a file last changed before this was
  // left by an earlier process.
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &started);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv, argv + argc);
    // Read: from here on no callback URL (a reset link's code among them) stays on the command line.
    app::scrub_callback_arguments(argc, argv);
    core::paths::set_program_path(args.empty() ? std::string() : args[0]);
    // The HTTPS trust (the uploads' and the wallet broadcasts', one shipped bundle read once) is
    // loaded before anything else: without its CA bundle the program ends here.
    core::https_trust::ssl_context();
    // A data folder another user controls gets nothing of ours, not even the log's first line:
    // a link or a file they plant there would have us write to, or change the mode of, a file of
    // their choosing. So this failure goes to standard error only.
    try {
      core::paths::check_data_dir();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "STARTUP FAILED:\n%s\n", app::failure_trace(e, "checking the data folder").c_str());
      app::end_process(1);
    }
    core::diag::scrub_existing_log();
    core::diag::write(app::start_line(args));

    // An offline update ends the process either way, before anything else looks at the arguments.
    if (auto update_file = app::pending_apply_update_path(args)) app::run_apply_update(*update_file);
    // A callback URL on the command line is meant for the instance already running.
    if (auto url = app::pending_apple_callback_url(args)) hand_off("signinwithapple://", *url);
    if (auto url = app::pending_tesla_callback_url(args)) hand_off("pellam://app-open (Tesla linking)", *url);
    // A reset link may be what starts the program: it is acted on only after the lock is tried.
    const std::optional<std::string> reset_password_url = app::pending_reset_password_url(args);
    if (!core::single_instance::acquire()) duplicate_launch(reset_password_url);
    // This instance alone writes the records now: what a writer killed mid-write left in the data
    // folder goes (a younger temporary file, a second launch's log scrub, stays).
    core::fsutil::remove_stale_temporaries(core::paths::data_dir(), started);

    app::check_windows_runtime();
    app::pin_mime_types();
    // The toolkit's own logger: warnings and worse reach the diagnostic log (and standard error).
    platform::toolkit::Logger webview_log("webview", platform::toolkit::Level::warning);
    app::route_toolkit_logs(webview_log);

    const char* step = "";
    try {
      run_guarded(argc, argv, webview_log, reset_password_url, step);
    } catch (const std::exception& e) {
      const std::string trace = app::failure_trace(e, step);
      core::diag::write("STARTUP FAILED:\n" + trace);
      app::fatal_dialog(app::startup_failure_text(core::diag::log_path()));
      std::fprintf(stderr, "%s\n", trace.c_str());
      core::oauth_bridge::stop_callback_relay();
      app::end_process(1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", core::repr(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
  }
  // Ends at once: tearing down a half-built window layer is not worth the risk of a crash on exit.
  app::end_process(1);
}
