// The main window and the packaged files it needs: where a packaged file lies, the window's title
// and icon, and the factory that opens the page bundle with the bridge object. Called by the
// start-up sequence and, later, by the update flow (which builds the main window hidden).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/bridge.h"
#include "platform/toolkit/toolkit.h"

namespace app {

inline constexpr int MAIN_WIDTH = 980;
inline constexpr int MAIN_HEIGHT = 760;
inline constexpr int MAIN_MIN_WIDTH = 720;
inline constexpr int MAIN_MIN_HEIGHT = 600;
inline constexpr const char* MAIN_BACKGROUND = "#1a1a1a";

// The first of the packaged folders that holds `rel` (a relative path with forward slashes), joined
// with it; when none does, the last folder joined with it. Never empty, never throws.
std::string resource(const std::string& rel);

// The application icon's path, nullopt when the icon file is missing.
std::optional<std::string> window_icon();

// How a normal launch starts its event loop: debug mode exactly when KORRIN_DEBUG is "1" (the page
// inspector then opens on F12; it never opens by itself, so the toolkit's setting that would open
// it is turned off here), and the window icon. Main thread, before the loop starts.
platform::toolkit::StartOptions start_options(platform::toolkit::Toolkit& toolkit);

// "Pellam Desktop <version>", plus " — DEV"/" — STAGE" outside prod, " — ?" for an invalid build
// environment, then " — NON-RELEASE UPDATE KEY" when the pinned manifest key is not the release key. Errors other than a missing VERSION file or a bad environment reach the caller.
std::string window_title();

// The installed version: the packaged VERSION file, else the version line of a project.toml beside
// the program, else "". Errors other than an unreadable VERSION file reach the caller.
std::string bundled_version();

// What the factory needs from the start-up sequence; set before the factory is first used.
struct MainWindowInputs {
  platform::toolkit::Toolkit* toolkit = nullptr;
  std::string index_html;
  core::BridgeObject* api = nullptr;
};

// Creates the main window on the page bundle with `inputs.api` as its bridge object, and logs
// "page loaded: <url>" after every page load. Toolkit errors reach the caller. Main thread.
std::shared_ptr<platform::toolkit::Window> create_main_window(const MainWindowInputs& inputs,
                                                              bool hidden = false);

}  // namespace app
