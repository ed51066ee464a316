// The page the sign-ins and the wallet open the browser on instead of their URL: where it lies and
// who may read it, that both its script and its refresh send the browser to the URL and to nothing
// else whatever the URL holds, which URLs it refuses, and that it goes when dropped.
#include "platform/browser/forward_page.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "support/test_util.h"

namespace platform::browser {
namespace {

// The URL of the page's script: the JSON string literal handed to location.replace.
std::string script_target(const std::string& page) {
  const std::string open = "location.replace(";
  const size_t at = page.find(open);
  if (at == std::string::npos) return "(no script)";
  const size_t end = page.find(");</script>", at);
  return nlohmann::json::parse(page.substr(at + open.size(), end - at - open.size())).get<std::string>();
}

TEST(ForwardPage, SendsTheBrowserOnToItsUrlAndGoesWhenDropped) {
  testutil::ScopedHome home;
  const std::string data = home.path() + "/.korrin";
  const std::string targets[] = {
      "https://appleid.apple.com/auth/authorize?client_id=c&state=ap-9&redirect_uri=x%2Fy",
      "http://127.0.0.1:40001/connect/AbCdEfGhIjKlMnOpQrStUvWxYz012345",
      "HTTPS://example.com/a?q=\"'><script>alert(1)</script>&x=</script><!--",
      "https://example.com/\xC3\xA9t\xC3\xA9?line=a\nb&tab=\t&nul-free",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    std::string path;
    {
      ForwardPage page(target);
      path = page.path();
      EXPECT_EQ(path.rfind(data + "/forward." + std::to_string(::getpid()) + ".", 0), 0u) << path;
      EXPECT_EQ(path.substr(path.size() - 5), ".html");
      EXPECT_EQ(testutil::file_mode(path), 0600u);
      EXPECT_EQ(testutil::file_mode(data), 0700u);
      EXPECT_EQ(page.url(), "file://" + path);
      EXPECT_TRUE(is_forward_page_url(page.url()));
      const std::string text = testutil::read_file(path);
      EXPECT_EQ(script_target(text), target);
      EXPECT_EQ(testutil::forwarded_to(page.url()), target);
      // Nothing of the URL ends the script or the attribute early.
      EXPECT_EQ(text.find("</script>"), text.rfind("</script>"));
      EXPECT_EQ(text.find("<script>alert"), std::string::npos);
      EXPECT_EQ(text.find("<!--"), std::string::npos);
    }
    EXPECT_FALSE(testutil::exists(path));
  }
  // Two pages for one URL are two files.
  ForwardPage a(targets[0]), b(targets[0]);
  EXPECT_NE(a.path(), b.path());
  // A moved page is removed once, by its new owner.
  std::optional<ForwardPage> kept;
  kept.emplace(std::move(a));
  EXPECT_TRUE(testutil::exists(kept->path()));
  kept.reset();
  EXPECT_EQ(testutil::entries_starting_with(data, "forward.").size(), 1u);
}

TEST(ForwardPage, RefusesWhatTheBrowserMayNotBeSentTo) {
  testutil::ScopedHome home;
  const std::string refused[] = {
      "http://example.com/", "http://localhost:4000/connect/x", "http://127.0.0.1.evil.example/",
      "file:///etc/passwd", "javascript:alert(1)", "", "https://" + std::string(MAX_FORWARD_TARGET - 7, 'a'),
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url.substr(0, 40));
    EXPECT_THROW(ForwardPage page(url), core::ValueError);
  }
  EXPECT_FALSE(testutil::exists(home.path() + "/.korrin"));  // refused before anything was written
  EXPECT_NO_THROW(ForwardPage page("https://" + std::string(MAX_FORWARD_TARGET - 8, 'a')));
}

TEST(ForwardPage, OnlyAPageOfOursCountsAsOne) {
  testutil::ScopedHome home;
  ForwardPage page("https://example.com/");
  const std::string data = home.path() + "/.korrin";
  EXPECT_TRUE(is_forward_page_url(page.url()));
  const std::string name = page.path().substr(data.size() + 1);
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd",
           "file://" + data + "/startup.log",
           "file://" + data + "/../.korrin/" + name,
           "file://" + data + "/sub/" + name,
           "file:///tmp/" + name,
           "file://" + data + "/forward.1.x%2F..%2F..html",
           "file://" + data + "/forward.12.ab%20c.html",
           "file://" + data + "/forward..abc.html",
           "file://" + data + "/forward.1.abc.html?x",
           "FILE://" + page.path(),
           "https://example.com/" + name,
       })
    EXPECT_FALSE(is_forward_page_url(url)) << url;
}

// A run that ended while an attempt waited (the program ends at once when its window closes) left
// its page behind: the next page made removes it, and no page of a process still running.
TEST(ForwardPage, PagesOfEndedRunsAreRemoved) {
  testutil::ScopedHome home;
  const std::string data = home.path() + "/.korrin";
  ::mkdir(data.c_str(), 0700);
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string orphan = data + "/forward." + std::to_string(ended) + ".abcDEF_-1.html";
  const std::string running = data + "/forward.1.abcDEF.html";  // init runs as long as the system
  const std::string other = data + "/forward-notes.html";
  for (const auto& p : {orphan, running, other}) testutil::write_file(p, "x");
  ForwardPage page("https://example.com/");
  EXPECT_FALSE(testutil::exists(orphan));
  EXPECT_TRUE(testutil::exists(running));
  EXPECT_TRUE(testutil::exists(other));
}

}  // namespace
}  // namespace platform::browser
