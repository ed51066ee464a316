/*
 * Finds the packaged files and turns them, with the build environment and the pinned key, into the
 * main window's options. The version feeds the title, and the title and the caller's inputs feed
 * create_main_window(). A missing icon or version never stops the launch by itself: it leaves an
 * empty value behind.
 */
#include "app/main_window.h"

#include <cstdlib>

#include "app/startup.h"
#include "core/diag.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/updater/pinned_key.h"
#include "version.h"

namespace app {

std::string resource(const std::string& rel) {
  // The fallback names a file that was not found, so reading it fails in the caller;
  // bundled_version() relies on that OSError to go on to project.toml.
  if (auto found = core::paths::find_packaged(rel)) return *found;
  const std::vector<std::string> candidates = core::paths::packaged_candidates(rel);
  return candidates.empty() ? rel : candidates.back();
}

std::optional<std::string> window_icon() {
#ifdef _WIN32
  const char* rel = "packaging/icons/korrin.ico";
#else
  const char* rel = "packaging/icons/korrin.png";
#endif
  return core::paths::find_packaged(rel);
}

platform::toolkit::StartOptions start_options(platform::toolkit::Toolkit& toolkit) {
  toolkit.settings().open_devtools_in_debug = false;
  platform::toolkit::StartOptions start;
  start.debug = debug_requested(std::getenv("KORRIN_DEBUG"));
  start.icon = window_icon();
  return start;
}

std::string bundled_version() {
  try {
    return std::string(core::text::strip(core::fsutil::read_file(resource("VERSION"))));
  } catch (const core::OSError&) {
  }
  // A program run from a build tree without a stamped VERSION: the project file beside it.
  try {
    std::string exe = core::paths::executable_path();
    if (exe.empty()) return "";
    return version::read(core::fsutil::join(core::fsutil::dirname(exe), "project.toml"));
  } catch (const std::exception&) {
    return "";
  }
}

std::string window_title() {
  std::string version = bundled_version();
  std::string current;
  try {
    current = core::env::current_env();
  } catch (const core::ValueError&) {
    current = "?";
  }
  // Stripping removes the trailing space that an empty version leaves.
  std::string title(core::text::strip("Pellam Desktop " + version));
  // The "?" of an invalid environment also differs from "prod" and passes through the upper-casing
  // unchanged. Version 2.0 on "stage" gives "Pellam Desktop 2.0 — STAGE".
  if (current != "prod") {
    std::string upper;
    for (char c : current) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    title += " \xE2\x80\x94 " + upper;
  }
  if (!core::updater::manifest_pubkey_is_release()) title += " \xE2\x80\x94 NON-RELEASE UPDATE KEY";
  return title;
}

std::shared_ptr<platform::toolkit::Window> create_main_window(const MainWindowInputs& inputs, bool hidden) {
  platform::toolkit::WindowOptions o;
  o.hidden = hidden;
  o.title = window_title();
  o.url = inputs.index_html;
  o.js_api = inputs.api;
  o.width = MAIN_WIDTH;
  o.height = MAIN_HEIGHT;
  o.min_size = std::make_pair(MAIN_MIN_WIDTH, MAIN_MIN_HEIGHT);
  o.background_color = MAIN_BACKGROUND;
  auto window = inputs.toolkit->create_window(o);
  // The handler belongs to the window, so a shared pointer in it would keep the window alive
  // through itself.
  std::weak_ptr<platform::toolkit::Window> weak = window;
  window->on_loaded([weak] {
    auto w = weak.lock();
    std::optional<std::string> url = w ? w->get_current_url() : std::nullopt;
    core::diag::write("page loaded: " + url.value_or("None"));
  });
  return window;
}

}  // namespace app
