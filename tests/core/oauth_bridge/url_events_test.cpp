// The get-URL event's handler and the stray-event wait of a second process, with the run loop
// played by the test: each pass may hand the handler an event, as the system's run loop would.
#include <chrono>
#include <functional>
#include <thread>

#include "bridge_fixture.h"
#include "core/errors.h"

namespace core::oauth_bridge {
namespace {

using UrlEventsTest = BridgeTest;

TEST_F(UrlEventsTest, HandlerRoutesTheEventsUrlAndLogsWhatGoesWrong) {
  handle_get_url_event([] { return std::optional<std::string>(""); });
  handle_get_url_event([] { return std::optional<std::string>(); });
  EXPECT_EQ(log_text(), "");  // an empty URL: nothing routed, nothing said

  handle_get_url_event([]() -> std::optional<std::string> { throw ValueError("get-URL event without a direct object"); });
  EXPECT_NE(log_text().find("  [oauth_bridge] URL scheme handler error: ValueError('get-URL event without a direct "
                            "object')\n"),
            std::string::npos);

  int focused = 0;
  set_focus_source([&] { return std::vector<FocusStep>{{"show", [&] { ++focused; }}}; });
  handle_get_url_event([] { return std::optional<std::string>("signinwithapple://callback?code=e"); });
  EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback?code=e");
  EXPECT_EQ(focused, 1);
}

// A run loop whose pass number `at` hands each of `urls` to the handler, one event after the
// other; the other passes find no input and last their time, as the system's do. It counts its
// passes.
struct ScriptedLoop {
  int passes = 0;
  int at = -1;
  std::vector<std::string> urls;
  StrayEventLoop loop() {
    return {[] {}, [this](double seconds) {
              EXPECT_DOUBLE_EQ(seconds, 0.1);
              if (++passes != at) return std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
              for (const std::string& url : urls) handle_get_url_event([&url] { return std::optional<std::string>(url); });
            }};
  }
};

TEST_F(UrlEventsTest, StrayWaitForwardsWhatItCaughtToTheRunningInstance) {
  start_callback_relay();  // the running instance (here this process)
  ScriptedLoop script;
  script.at = 3;
  script.urls = {"pellam://app-open%3Foid%3Do9%26resetPassCode%3Dr9"};
  wait_for_stray_callback_and_forward(5, script.loop());
  EXPECT_EQ(script.passes, 3);  // the loop ends at the first filled slot
  const std::string log = log_text();
  EXPECT_NE(log.find("  [oauth_bridge] second instance caught a stray reset-password callback, forwarding: "
                     "'pellam://app-open?oid=***&resetPassCode=***'\n"),
            std::string::npos)
      << log;
  // The relay received it: delivered twice in all, once here by the event, once by the relay.
  size_t first = log.find("delivered reset-password callback");
  EXPECT_NE(log.find("delivered reset-password callback", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("forward to relay port"), std::string::npos);
}

// Events of all three kinds in one pass: Apple is forwarded first, then the reset link, then Tesla,
// whatever order they came in, and the running instance receives them in that order.
TEST_F(UrlEventsTest, StrayWaitForwardsAppleThenResetThenTesla) {
  start_callback_relay();
  ScriptedLoop script;
  script.at = 1;
  script.urls = {"pellam://app-open?auth=t1&state=tesla", "pellam://app-open?oid=o1&state=reset",
                 "signinwithapple://callback?code=c1&state=apple"};
  wait_for_stray_callback_and_forward(5, script.loop());
  EXPECT_TRUE(testutil::in_order(
      log_text(),
      {"] second instance caught a stray Apple callback, forwarding: 'signinwithapple://callback?code=***&state=apple'\n",
       "] delivered callback: 'signinwithapple://callback?code=***&state=apple'\n",
       "] second instance caught a stray reset-password callback, forwarding: 'pellam://app-open?oid=***&state=reset'\n",
       "] delivered reset-password callback: 'pellam://app-open?oid=***&state=reset'\n",
       "] second instance caught a stray Tesla callback, forwarding: 'pellam://app-open?auth=***&state=tesla'\n",
       "] delivered Tesla callback: 'pellam://app-open?auth=***&state=tesla'\n"}));
}

TEST_F(UrlEventsTest, StrayWaitWithNothingOrSomethingUnknownRunsToItsDeadline) {
  for (const char* url : {"", "pellam://app-open?foo=1"}) {
    ScriptedLoop script;
    script.at = 1;
    script.urls = {url};
    wait_for_stray_callback_and_forward(0.3, script.loop());
    EXPECT_GE(script.passes, 2) << url;  // it went on past the event
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("unrecognized custom-scheme callback, ignoring: 'pellam://app-open?foo=1'"), std::string::npos);
  EXPECT_EQ(log.find("forwarding"), std::string::npos);
}

}  // namespace
}  // namespace core::oauth_bridge
