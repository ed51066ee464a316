// Browser sign-ins and the callback URLs that end them. Every sign-in opens the provider's page in
// the user's default browser; the answer comes back as a custom-scheme URL (signinwithapple://,
// pellam://app-open) handed over by the operating system, a second instance through the callback
// relay, or a macOS URL event; Google's comes back to a one-shot loopback page instead. The router
// puts each URL in its slot (Apple sign-in, password reset, Tesla linking), and the bridge threads
// that wait on a slot turn what they find into a result for the page.
//
// Files: routing and slots (oauth_bridge/routing.cpp), the relay and forward_callback_url
// (relay.cpp), the waits (waits.cpp), the Google loopback (google.cpp), URL events (url_events.cpp,
// with the macOS registration of the stray-event wait in src/platform/macos/).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::browser {
class Browser;
}

namespace core::oauth_bridge {

using json = nlohmann::ordered_json;

// ---- The module's log writer ---------------------------------------------------------------

// Redacts `msg` (a Tesla `auth` value too, and a secret hidden under percent escapes), prints
// "[oauth_bridge] msg" to standard output and appends it, tagged, to the diagnostic log. Never throws.
void log(std::string_view msg);

// ---- Callback parameters -------------------------------------------------------------------

// The recognised parameter names; letter case counts.
inline constexpr const char* PARAM_NAMES[] = {"access_token", "code", "id_token", "state", "error",
                                              "oid", "resetPassCode", "username", "auth"};

// CallbackParams of `url`: each recognised name right after "?", "&" or "#" with a non-empty value
// up to the next "&" or "#", undecoded; a later occurrence replaces the value, the key keeps its
// first position. With `host_patterns`, nullopt when the URL's host is none of them nor below one.
std::optional<json> extract_redirect_params(std::string_view url,
                                            const std::optional<std::vector<std::string>>& host_patterns);

// CallbackResult of a delivered text: {"ok": false, "error": <error param>}, {"ok": false,
// "error": "no params in callback"} or {"ok": true, "params": {...}}.
json result_from_url(std::string_view url);

// Percent escapes decoded up to `max_passes` times, stopping once a pass changes nothing. Runs of
// escapes decode as UTF-8 (invalid sequences become U+FFFD); "%" without two hex digits and "+"
// stay. Never throws except on memory exhaustion.
std::string normalize_percent_encoding(std::string_view url, int max_passes = 3);

// True for "pellam://app-open..." with a non-empty auth and neither oid nor access_token.
bool is_tesla_callback(std::string_view normalized_url);

// ---- Slots and routing ---------------------------------------------------------------------

// Store the URL in the slot and set its event, one step under the slot's lock; then log
// "delivered callback: ", "delivered reset-password callback: " or "delivered Tesla callback: ".
void deliver_apple_callback(const std::string& url);
void deliver_reset_password_callback(const std::string& url);
void deliver_tesla_callback(const std::string& url);

// Puts a custom-scheme URL from any source in its slot and brings the main window forward, or
// logs it as unrecognised and drops it. Any thread.
void dispatch_callback_url(const std::string& url);

// One step of bringing the main window forward ("restore", then "show"); may throw.
struct FocusStep {
  const char* name;
  std::function<void()> run;
};
// The steps for the first open window, or none when no window is open.
using FocusSource = std::function<std::vector<FocusStep>()>;
// The application hands over its toolkit's windows at start-up; until then focusing does nothing.
void set_focus_source(FocusSource source);
// Runs each step in order; a step that fails is logged and the next one still runs. Never holds a
// slot lock. Any thread.
void focus_main_window();

// ---- Callback relay between instances ------------------------------------------------------

inline constexpr const char* PORT_FILE_NAME = "apple_callback.port";
inline constexpr const char* TOKEN_FILE_NAME = "apple_callback.token";
inline constexpr const char* TOKEN_HEADER = "X-Korrin-Relay-Token";
inline constexpr std::size_t RELAY_MAX_BODY = 8192;

// ~/.korrin/apple_callback.port, the data folder made (0700) when missing. Throws core::OSError
// when it cannot be made.
std::string callback_port_file();
// The relay's token file beside it.
std::string callback_token_file();

// Starts the relay on 127.0.0.1 and an OS-chosen port: writes a fresh token (0600), then the port,
// each through a temporary file and a rename, and serves on a thread of its own until
// stop_callback_relay() or the end of the process. A relay already running is stopped first.
// Refused requests are logged once a minute at most, with their count. Throws what binding or
// writing throws.
void start_callback_relay();
// Stops the relay and waits for it; nothing when none runs. Removes the port and token files
// while they still name this relay (a later relay's files stay), so the port is never named once
// nobody of ours listens there. Never throws.
void stop_callback_relay();
// The running relay's port, 0 when none runs.
int callback_relay_port();

// POSTs `url` to the relay named by the port file, with the relay's token, never through a
// proxy, `timeout` seconds at most. Sends nothing over a connection whose other end is not a
// socket of this user (the file may outlive its relay, and another user's program may listen on
// its port by then); a connection not yet accepted there is waited for within the time-out. A
// connection not made in time, or closed before any answer, is tried again within the time-out.
// True when the relay answered with a success status; every failure is logged and gives false.
// Never throws.
bool forward_callback_url(const std::string& url, double timeout = 2.0);

// ---- macOS URL events ----------------------------------------------------------------------

// The get-URL event's handler body: `read_url` gives the event's direct-object text (and throws
// when there is none); a non-empty text is routed. Any error becomes the log line
// "URL scheme handler error: Kind('...')". Never throws. A running instance gets its URL events
// from its toolkit (app::route_url_events_of); the stray-event wait from the registration below.
void handle_get_url_event(const std::function<std::optional<std::string>()>& read_url);

// Registers the get-URL event handler with the system (macOS only), for the stray-event wait of a
// second process, which has no toolkit. Not for a running instance: the toolkit's event loop
// installs its own handler when it starts, which replaces this one. Elsewhere it throws
// core::OSError: the frameworks are not there.
void register_url_scheme_handler();

// What the stray-event wait needs of a run loop: `prepare` makes the application object and
// registers the handler; `run_once` runs one pass of at most the given seconds.
struct StrayEventLoop {
  std::function<void()> prepare;
  std::function<void(double max_seconds)> run_once;
};
// Runs `loop` in passes of 0.1 s until a slot is filled or `timeout` seconds passed, then forwards
// what the slots hold (Apple, reset, Tesla, in that order) to the running instance.
void wait_for_stray_callback_and_forward(double timeout, const StrayEventLoop& loop);
// The same with the macOS run loop; returns at once on every other system.
void wait_briefly_for_stray_callback_and_forward(double timeout = 5.0);

// ---- Sign-in waits -------------------------------------------------------------------------
// A return goes to the newest running wait of its kind; older ones wait on until their time-out,
// or until they are the newest again and a return comes. A look (time-out 0) takes a return only
// while no wait of its kind runs.

// Only https: URLs from the page reach the browser; anything else answers as a browser that could
// not open. The application may put another browser in place (tests do); null restores the system's.
void set_browser(std::shared_ptr<platform::browser::Browser> browser);

// Clears the Apple slot, opens `url`, waits up to `timeout` seconds for the signinwithapple://
// return and gives its CallbackResult (the slot keeps the URL). Errors of the browser pass through.
json open_apple_signin(const std::string& url, double timeout = 180);

// Takes the password-reset URL delivered since the last take, waiting up to `timeout` seconds (0:
// look once). CallbackResult; "timed out" when none came.
json wait_for_reset_password_callback(double timeout = 600);

// Starts Tesla-linking attempt n+1 (the slot emptied), opens `url` and answers at once
// {"ok": true, "generation": n+1} or {"ok": false, "error": "could not open browser"}.
json open_tesla_signin(const std::string& url);

// Waits up to `timeout` seconds for the pellam://app-open Tesla return and takes it. With a
// `generation`, "superseded" as soon as a newer attempt has started (within 0.25 s).
json wait_for_tesla_callback(double timeout = 300, std::optional<std::int64_t> generation = std::nullopt);

// ---- Google sign-in through a loopback redirect -------------------------------------------

inline constexpr int GOOGLE_LOOPBACK_PORTS[] = {38251, 41873, 45619};
inline constexpr const char* GOOGLE_LOOPBACK_PATH = "/google";
inline constexpr std::size_t GOOGLE_MAX_BODY = 8192;

// The landing page that posts the redirect's query and fragment back to its own address.
const std::string& google_landing_page();

// Binds the first free loopback port, opens `url` with the redirect URI added (and a fresh random
// state when it carries none), and waits up to `timeout` seconds for the landing page's post: one
// with the sign-in's state (compared form-decoded), or a provider's error without any state.
// CallbackResult ("no free port", "timed out", the provider's error, ...). The server is always
// stopped before this returns or throws.
json open_google_signin(const std::string& url, double timeout = 180);

}  // namespace core::oauth_bridge
