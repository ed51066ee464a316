// The network log: the backend calls the page has made (it makes every one itself and reports each
// through log_backend_call), kept in memory, newest 300, and shown in a second window of their
// own. That window's page has no access to the main page's state, so the two share the list here.
// Whether the window is offered at all is the page's decision. Reached only through the bridge.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::toolkit {
class Toolkit;
}

namespace core {
class BridgeObject;
}

namespace core::network_log {

using json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_ENTRIES = 300;
inline constexpr const char* WINDOW_TITLE = "Pellam Desktop \xE2\x80\x94 Network Log";
inline constexpr int WINDOW_WIDTH = 760;
inline constexpr int WINDOW_HEIGHT = 440;

// Stores a copy of `entry` with "loggedAt" (wall-clock seconds since the epoch, with fraction)
// set, replacing one the page sent; keeps the newest MAX_ENTRIES. Throws core::ValueError and
// stores nothing when `entry` is not an object. Any thread.
void record(const json& entry);

// The stored entries, oldest first, as a new list. Any thread.
json get_log();

// Empties the list. Any thread.
void clear();

// Brings the network-log window forward, or, when there is none (never opened, closed since),
// creates it on `toolkit` with `js_api` as its bridge object, so its page reaches the very object
// the main window uses. Concurrent calls are serialised: at most one window results. Toolkit
// errors reach the caller. A bridge thread, never the event loop's thread.
void open_window(platform::toolkit::Toolkit& toolkit, BridgeObject& js_api);

// The window's inline page.
const std::string& window_html();

}  // namespace core::network_log
