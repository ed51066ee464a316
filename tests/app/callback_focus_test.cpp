// Where the toolkit meets the callback router: a URL the system hands the running program as an
// event (on macOS the toolkit's event loop takes these over) is routed like any other callback and
// brings the main window forward.
#include "app/callback_focus.h"

#include <gtest/gtest.h>

#include "core/oauth_bridge.h"
#include "core/oauth_bridge/slots.h"
#include "platform/toolkit/fake_toolkit.h"

namespace app {
namespace {

namespace oauth = core::oauth_bridge;

std::string slot_url(oauth::detail::CallbackSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.lock);
  return slot.url.value_or("(none)");
}

TEST(CallbackFocus, UrlEventsOfTheToolkitAreRoutedAndBringTheMainWindowForward) {
  oauth::detail::reset_for_tests();
  platform::toolkit::FakeToolkit toolkit;
  platform::toolkit::WindowOptions options;
  options.html = "<p>main</p>";
  toolkit.create_window(options);
  focus_windows_of(toolkit);
  route_url_events_of(toolkit);

  toolkit.open_url("");  // nothing to route
  EXPECT_EQ(slot_url(oauth::detail::apple_slot()), "(none)");
  EXPECT_FALSE(toolkit.window(0)->visible());

  toolkit.open_url("signinwithapple://callback?code=a%2Fb&state=s#id_token=t");
  EXPECT_EQ(slot_url(oauth::detail::apple_slot()), "signinwithapple://callback?code=a%2Fb&state=s#id_token=t");
  EXPECT_TRUE(toolkit.window(0)->visible());
  toolkit.open_url("pellam://app-open?oid%3D1%26resetPassCode%3D2");
  EXPECT_EQ(slot_url(oauth::detail::reset_password_slot()), "pellam://app-open?oid=1&resetPassCode=2");
  toolkit.open_url("pellam://app-open?auth=t1");
  EXPECT_EQ(slot_url(oauth::detail::tesla_slot()), "pellam://app-open?auth=t1");

  toolkit.on_url_opened(nullptr);
  oauth::set_focus_source(nullptr);
  oauth::detail::reset_for_tests();
}

}  // namespace
}  // namespace app
