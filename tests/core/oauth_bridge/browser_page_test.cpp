// What the sign-ins hand the browser: never their URL (a command line is every local user's to
// read), but a page of the program's own that sends the browser on to it, 0600 in the data folder,
// kept while the attempt may still need it and removed when the attempt ends.
#include "bridge_fixture.h"

namespace core::oauth_bridge {
namespace {

using BrowserPageTest = BridgeTest;

// The page file behind a file: URL the browser was handed.
std::string page_path(const std::string& handed) { return handed.substr(std::string("file://").size()); }

TEST_F(BrowserPageTest, AppleSignInOpensAPageOfOursUntilItEnds) {
  const std::string data = home_.path() + "/.korrin";
  const std::string url = "https://appleid.apple.com/auth/authorize?client_id=c&state=STATEsecret";
  struct {
    const char* how;
    double timeout;
    bool answer;
    std::string result;
  } cases[] = {
      {"answered", 30, true, R"({"ok":true,"params":{"code":"c1"}})"},
      {"timed out", 0.05, false, R"({"ok":false,"error":"timed out"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::string handed;
    browser_->on_open = [&](const std::string& target) {
      handed = browser_->handed().back();
      EXPECT_EQ(target, url);
      EXPECT_EQ(handed.rfind("file://" + data + "/forward.", 0), 0u) << handed;
      EXPECT_EQ(handed.find("STATEsecret"), std::string::npos) << handed;
      EXPECT_EQ(testutil::file_mode(page_path(handed)), 0600u);
      if (c.answer) deliver_apple_callback("signinwithapple://callback?code=c1");
      return true;
    };
    EXPECT_EQ(open_apple_signin(url, c.timeout).dump(), c.result);
    ASSERT_FALSE(handed.empty());
    EXPECT_FALSE(testutil::exists(page_path(handed)));
  }
  // Another URL than https: never becomes a page.
  EXPECT_EQ(open_apple_signin("http://appleid.apple.com/auth", 0.01)["error"], "timed out");
  EXPECT_EQ(browser_->handed().size(), 2u);
  EXPECT_TRUE(testutil::entries_starting_with(data, "forward.").empty());
}

// The Tesla hand-off returns at once, while the browser may still be reading its page: the page
// stays until the attempt ends, by its return being taken or by a newer attempt.
TEST_F(BrowserPageTest, TeslaPageLastsUntilItsReturnIsTakenOrANewerAttemptBegins) {
  const std::string data = home_.path() + "/.korrin";
  auto open = [&](const std::string& url) {
    json r = open_tesla_signin(url);
    return std::make_pair(r, page_path(browser_->handed().back()));
  };
  auto [first, first_page] = open("https://druvak.example/tesla/start?s=1");
  EXPECT_EQ(first["generation"], 1);
  EXPECT_EQ(testutil::forwarded_to("file://" + first_page), "https://druvak.example/tesla/start?s=1");
  deliver_tesla_callback("pellam://app-open?auth=a1");
  EXPECT_EQ(wait_for_tesla_callback(5, 1)["ok"], true);
  EXPECT_FALSE(testutil::exists(first_page));

  auto [second, second_page] = open("https://druvak.example/tesla/start?s=2");
  EXPECT_EQ(wait_for_tesla_callback(0, 2)["error"], "timed out");  // waiting again is still this attempt
  EXPECT_TRUE(testutil::exists(second_page));
  auto [third, third_page] = open("https://druvak.example/tesla/start?s=3");
  EXPECT_FALSE(testutil::exists(second_page));
  EXPECT_TRUE(testutil::exists(third_page));
  EXPECT_EQ(wait_for_tesla_callback(0, 2)["error"], "superseded");
  EXPECT_TRUE(testutil::exists(third_page));

  // A browser that cannot be opened ends its attempt at once, and the one before it.
  browser_->on_open = [](const std::string&) { return false; };
  auto [fourth, fourth_page] = open("https://druvak.example/tesla/start?s=4");
  EXPECT_EQ(fourth["error"], "could not open browser");
  EXPECT_FALSE(testutil::exists(third_page));
  EXPECT_FALSE(testutil::exists(fourth_page));
  EXPECT_TRUE(testutil::entries_starting_with(data, "forward.").empty());
}

}  // namespace
}  // namespace core::oauth_bridge
