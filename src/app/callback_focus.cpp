/*
 * Registers two callbacks between toolkit and router. Windows are looked up at each call, not at
 * registration, so a later main window is found too.
 */
#include "app/callback_focus.h"

#include "core/oauth_bridge.h"

namespace app {

void focus_windows_of(platform::toolkit::Toolkit& toolkit) {
  core::oauth_bridge::set_focus_source([&toolkit] {
    std::vector<core::oauth_bridge::FocusStep> steps;
    auto windows = toolkit.windows();
    if (windows.empty()) return steps;
    std::shared_ptr<platform::toolkit::Window> first = windows.front();
    // Each step shares ownership of the window, which therefore outlives the list it came from.
    steps.push_back({"restore", [first] { first->restore(); }});
    steps.push_back({"show", [first] { first->show(); }});
    return steps;
  });
}

void route_url_events_of(platform::toolkit::Toolkit& toolkit) {
  toolkit.on_url_opened([](const std::string& url) {
    core::oauth_bridge::handle_get_url_event([&url]() -> std::optional<std::string> { return url; });
  });
}

}  // namespace app
