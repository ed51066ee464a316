// Each sign-in once, end to end through Api as the page calls it, with real processes on every side:
// xdg-open (a stand-in on PATH) is the browser, Chromium the Google landing page's browser, and
// korrin_forward_callback the second process that the desktop starts with a callback URL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/api.h"
#include "core/oauth_bridge.h"
#include "support/test_util.h"

namespace {

using core::json;

const std::string kBin = KORRIN_BIN_DIR;

class AccountsFlow : public ::testing::Test {
 protected:
  void SetUp() override { core::oauth_bridge::start_callback_relay(); }
  void TearDown() override { core::oauth_bridge::stop_callback_relay(); }

  // The diagnostic log after the flows: no secret of any of them in it.
  void expect_no_secret(const std::vector<std::string>& secrets) {
    const std::string log = testutil::read_file(home_.path() + "/.korrin/startup.log");
    for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " in\n" << log;
  }

  testutil::ScopedHome home_;
  testutil::TempDir dir_;
  testutil::ScopedEnv path_{"PATH", std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/accounts:" + std::getenv("PATH")};
  testutil::ScopedEnv forwarder_{"KORRIN_FAKE_FORWARDER", kBin + "/korrin_forward_callback"};
  core::Api api_;
};

TEST_F(AccountsFlow, AppleTeslaAndResetReturnThroughASecondProcess) {
  testutil::ScopedEnv browser("KORRIN_FAKE_BROWSER", "forward");
  {
    testutil::ScopedEnv callback("KORRIN_FAKE_CALLBACK", "signinwithapple://callback?code=apple-code-1&state=STATE#id_token=apple-id-1");
    EXPECT_EQ(api_.call("open_apple_signin", json::array({"https://appleid.apple.com/auth/authorize?client_id=c&state=ap-9", 60}))
                  .dump(),
              R"({"ok":true,"params":{"code":"apple-code-1","state":"ap-9","id_token":"apple-id-1"}})");
  }
  {
    // Handed over percent-encoded: stored and answered as received, never logged readable.
    testutil::ScopedEnv callback("KORRIN_FAKE_CALLBACK", "signinwithapple://callback%3Fcode%3Dapple-code-2%26state%3DSTATE");
    EXPECT_EQ(api_.call("open_apple_signin", json::array({"https://appleid.apple.com/auth/authorize?state=ap-10"}))["error"],
              "no params in callback");
  }
  {
    testutil::ScopedEnv callback("KORRIN_FAKE_CALLBACK", "pellam://app-open?auth=tesla-auth-1");
    EXPECT_EQ(api_.call("open_tesla_signin", json::array({"https://druvak.example/tesla/oauth/start"})).dump(),
              R"({"ok":true,"generation":1})");
    EXPECT_EQ(api_.call("wait_for_tesla_callback", json::array({60, 1})).dump(),
              R"({"ok":true,"params":{"auth":"tesla-auth-1"}})");
  }
  // The reset link is clicked in an e-mail: the desktop starts the second process itself.
  auto second = testutil::run(
      {kBin + "/korrin_forward_callback",
       "pellam://app-open%3Foid%3Doid-e2e%26resetPassCode%3Dreset-e2e%26username%3Du%252540x.y%26utm_source%3Dmail"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(api_.call("wait_for_reset_password_callback", json::array({60})).dump(),
            R"({"ok":true,"params":{"oid":"oid-e2e","resetPassCode":"reset-e2e","username":"u@x.y"}})");
  expect_no_secret({"apple-code-1", "apple-id-1", "apple-code-2", "tesla-auth-1", "oid-e2e", "reset-e2e"});
}

TEST_F(AccountsFlow, GoogleLandingPageInARealBrowserPostsTheRedirectBack) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  const std::string dom = dir_ / "landing.html";
  testutil::ScopedEnv browser("KORRIN_FAKE_BROWSER", "chromium");
  testutil::ScopedEnv dom_env("KORRIN_FAKE_DOM", dom);
  json r = api_.call("open_google_signin",
                     json::array({"https://accounts.google.com/o/oauth2/v2/auth?client_id=c&response_type=code&state=st-42", 120}));
  EXPECT_EQ(r.dump(), R"({"ok":true,"params":{"code":"4%2Fgoogle-code","state":"st-42","id_token":"google-id-token"}})");
  // The browser writes its final page when its script has settled.
  for (int i = 0; i < 600 && !testutil::exists(dom); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(testutil::exists(dom));
  EXPECT_NE(testutil::read_file(dom).find("Signed in. You can close this tab and return to Pellam Desktop."),
            std::string::npos)
      << testutil::read_file(dom);
  expect_no_secret({"google-code", "google-id-token"});
}

// The browser is started on each address itself, its one argument, as desktops and confined
// browsers expect (the handler of https:, or of http: for the wallet's own page): no page of ours
// in between, no file written for it.
TEST_F(AccountsFlow, TheBrowserIsStartedOnTheAddressItself) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  const std::string record = dir_ / "opened";
  testutil::ScopedEnv browser("KORRIN_FAKE_BROWSER", "record");
  testutil::ScopedEnv log("KORRIN_FAKE_BROWSER_LOG", record);
  const std::string redirect = "&redirect_uri=http%3A%2F%2F127.0.0.1%3A38251%2Fgoogle";
  struct {
    const char* method;
    json args;
    std::string opened;  // the address, or its beginning when it ends with "..."
  } attempts[] = {
      {"open_apple_signin", json::array({"https://appleid.apple.com/auth/authorize?client_id=c&state=ap-1", 0.2}),
       "https://appleid.apple.com/auth/authorize?client_id=c&state=ap-1"},
      {"open_google_signin", json::array({"https://accounts.google.com/o/oauth2/v2/auth?client_id=c&state=g-1", 0.2}),
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=c&state=g-1" + redirect},
      {"open_google_signin", json::array({"https://accounts.google.com/o/oauth2/v2/auth?client_id=c", 0.2}),
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=c" + redirect + "&state=..."},
      {"open_tesla_signin", json::array({"https://druvak.example/tesla/oauth/start?s=1"}),
       "https://druvak.example/tesla/oauth/start?s=1"},
      {"connect_phantom", json::array({0.2}), "http://127.0.0.1:..."},
      {"sign_phantom_transaction", json::array({"2", "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T", 0.2}),
       "http://127.0.0.1:..."},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.method);
    std::remove(record.c_str());
    api_.call(a.method, a.args);
    ASSERT_TRUE(testutil::exists(record));
    const std::string seen = testutil::read_file(record);
    ASSERT_EQ(seen.rfind("argc=1\narg1=", 0), 0u) << seen;
    const std::string opened = seen.substr(12, seen.find('\n', 12) - 12);
    if (a.opened.ends_with("..."))
      EXPECT_EQ(opened.rfind(a.opened.substr(0, a.opened.size() - 3), 0), 0u) << opened;
    else
      EXPECT_EQ(opened, a.opened);
  }
  // The data folder holds the log and the relay's files, nothing made for the browser.
  std::vector<std::string> names;
  for (const auto& path : testutil::entries_starting_with(home_.path() + "/.korrin", ""))
    names.push_back(path.substr(path.rfind('/') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"apple_callback.port", "apple_callback.token", "startup.log"}));
}

}  // namespace
