// The Linux browser opener with a stand-in xdg-open first on PATH: what it is started with, and
// which of its endings count as a launched browser.
#include "platform/browser/xdg_open_browser.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform::browser {
namespace {

const std::string kFakeDir = std::string(KORRIN_SOURCE_DIR) + "/tests/fixtures/accounts";

class XdgOpenTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::ScopedEnv path_{"PATH", kFakeDir + ":/usr/bin:/bin"};
  testutil::ScopedEnv record_{"KORRIN_FAKE_BROWSER_LOG", dir_ / "opened"};
  std::string opened() { return testutil::exists(dir_ / "opened") ? testutil::read_file(dir_ / "opened") : ""; }
};

TEST_F(XdgOpenTest, StartsXdgOpenWithTheUrlAsItsOnlyArgumentAndNoShell) {
  testutil::ScopedEnv mode("KORRIN_FAKE_BROWSER", "record");
  const std::string url = "https://example.com/a?b=1&c=$(touch " + (dir_ / "pwned") + ");'\"` x";
  XdgOpenBrowser browser;
  EXPECT_TRUE(browser.open(url));
  const std::string rec = opened();
  EXPECT_NE(rec.find("argc=1\narg1=" + url + "\n"), std::string::npos) << rec;
  EXPECT_FALSE(testutil::exists(dir_ / "pwned"));
  // SIGPIPE at its default again (bit 13 of the ignored set), and a session of its own.
  std::string sigign = rec.substr(rec.find("sigign=") + 7, 16);
  EXPECT_EQ(std::stoull(sigign, nullptr, 16) & (1ull << 12), 0u) << sigign;
  EXPECT_NE(rec.find("\nown session\n"), std::string::npos) << rec;
}

TEST_F(XdgOpenTest, WhatCountsAsLaunched) {
  struct {
    const char* mode;
    const char* path;  // nullptr keeps the fake first on PATH
    std::string url;
    bool launched;
  } cases[] = {
      {"record", nullptr, "HTTPS://example.com/", true},
      {"record", nullptr, "http://127.0.0.1:5000/connect", true},
      {"record", nullptr, "http://example.com/", false},           // only the program's own page is http:
      {"record", nullptr, "http://127.0.0.1.evil.example/", false},
      {"record", nullptr, "http://127.0.0.1:x@evil.example/", false},  // user info: the host follows
      {"record", nullptr, "http://127.0.0.1:5000@evil.example/", false},
      {"fail", nullptr, "https://example.com/", false},
      {"linger", nullptr, "https://example.com/", true},   // it runs the browser itself
      {"record", "/nonexistent", "https://example.com/", false},
      {"record", nullptr, "file:///etc/passwd", false},
      {"record", nullptr, "--help", false},
      {"record", nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.url);
    testutil::ScopedEnv mode("KORRIN_FAKE_BROWSER", c.mode);
    std::optional<testutil::ScopedEnv> path;
    if (c.path) path.emplace("PATH", c.path);
    XdgOpenBrowser browser(std::chrono::milliseconds(300));
    EXPECT_EQ(browser.open(c.url), c.launched);
  }
  // Refused URLs never reached the opener.
  EXPECT_EQ(opened().find("file:"), std::string::npos);
  EXPECT_EQ(opened().find("--help"), std::string::npos);
  EXPECT_EQ(opened().find("http://example.com/"), std::string::npos);
  EXPECT_EQ(opened().find("evil"), std::string::npos);
}

}  // namespace
}  // namespace platform::browser
