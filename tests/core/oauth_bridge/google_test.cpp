// Google sign-in on its fixed loopback ports, driven by raw requests from the test's browser. The
// ports are machine-wide, so every test runs again inside a network namespace of its own.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixture.h"
#include "support/raw_http.h"

namespace core::oauth_bridge {
namespace {

constexpr const char* kAuthorize = "https://accounts.google.com/o/oauth2/v2/auth?client_id=c&state=st8";

// The loopback address that `opened` (the URL the browser was given) redirects to.
int redirect_port(const std::string& opened) {
  const std::string key = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  size_t at = opened.find(key);
  return at == std::string::npos ? 0 : std::stoi(opened.substr(at + key.size(), 5));
}

std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string post(int port, const std::string& body, const std::string& origin = "auto", const std::string& target = "/google",
                 const std::string& length = "auto") {
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string r = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (origin == "auto") r += "Origin: http://" + host + "\r\n";
  else if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  r += "Content-Length: " + (length == "auto" ? std::to_string(body.size()) : length) + "\r\n\r\n" + body;
  return r;
}

// Holds 127.0.0.1:`port` as another program would.
int hold_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = testutil::loopback_address(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

using GoogleTest = BridgeTest;

TEST_F(GoogleTest, RedirectPostedBackEndsTheSignIn) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  testutil::RawResponse landing;
  browser_->on_open = [&](const std::string& url) {
    int port = redirect_port(url);
    landing = testutil::raw_exchange(port, get("/google?code=4%2Fabc&state=st8", "127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(testutil::raw_exchange(port, post(port, "?code=4%2Fabc&state=st8#id_token=t0k")).status, 204);
    return true;
  };
  json r = open_google_signin(kAuthorize, 30);
  EXPECT_EQ(r.dump(), R"({"ok":true,"params":{"code":"4%2Fabc","state":"st8","id_token":"t0k"}})");
  EXPECT_EQ(browser_->opened(),
            std::vector<std::string>{std::string(kAuthorize) + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A38251%2Fgoogle"});
  EXPECT_EQ(landing.status, 200);
  EXPECT_EQ(landing.body, google_landing_page());
  EXPECT_EQ(landing.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(landing.header("Cache-Control"), "no-store");
  // The attempt is over: its port refuses connections.
  EXPECT_EQ(testutil::connect_loopback(38251), -1);

  const std::string log = log_text();
  for (const char* line : {"  [oauth_bridge] opening system browser for 'https://accounts.google.com/o/oauth2/v2/auth?"
                           "client_id=c&state=st8&redirect_uri=http%3A%2F%2F127.0.0.1%3A38251%2Fgoogle'\n",
                           "  [oauth_bridge] Google loopback: browser reached the landing page\n",
                           "  [oauth_bridge] received Google redirect on http://127.0.0.1:38251/google\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(log.find("abc"), std::string::npos);
  EXPECT_EQ(log.find("t0k"), std::string::npos);
}

// Each refusal is logged (the first of a sign-in at once, see the next test) in the words of its
// check, with the path but never the query; the wait goes on after it.
TEST_F(GoogleTest, RefusedRequestsAreLoggedAndTheWaitGoesOn) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  std::vector<int> statuses;
  browser_->on_open = [&](const std::string& url) {
    int port = redirect_port(url);
    std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string requests[] = {
        get("/favicon.ico", "evil.example"),
        get("/google?code=leak1", "localhost:" + std::to_string(port)),
        get("/other", host),
        post(port, "?code=leak2&state=st8", ""),                         // no Origin
        post(port, "?code=leak3&state=st8", "http://evil.example"),
        post(port, "?code=leak4&state=st8", "auto", "/google?x=1"),
        post(port, "?code=leak5&state=st8", "auto", "/google", "abc"),
        post(port, "", "auto", "/google", "0"),                        // a landing page opened bare
        post(port, std::string(GOOGLE_MAX_BODY + 1, 'a')),
        post(port, "?code=planted&state=other"),                        // not this sign-in's state
        post(port, "?code=planted"),
        "PUT /google HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
        post(port, "?code=first&state=st8&x=\xFF"),
        post(port, "?code=second&state=st8"),                           // the first one wins
    };
    for (const auto& r : requests) statuses.push_back(testutil::raw_exchange(port, r).status);
    return true;
  };
  json r = open_google_signin(kAuthorize, 30);
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 404, 404, 404, 400, 413, 413, 404, 404, 501, 204, 204}));
  EXPECT_EQ(r["params"]["code"], "first");
  std::string log = log_text();
  EXPECT_EQ(log.find("favicon"), std::string::npos);  // answered without a word
  for (const char* leak : {"leak", "planted", "first", "x=1"}) EXPECT_EQ(log.find(leak), std::string::npos) << leak;

  // The words of each check: one refusal per sign-in, so each is the first and written at once.
  const struct {
    std::function<std::string(int port)> request;
    std::string line;
  } cases[] = {
      {[](int port) { return get("/google?code=leak1", "localhost:" + std::to_string(port)); },
       "rejected GET /google: unexpected host or path (Host='localhost:38251', Origin=None)\n"},
      {[](int) { return get("/other", "127.0.0.1:38251"); },
       "rejected GET /other: unexpected host or path (Host='127.0.0.1:38251', Origin=None)\n"},
      {[](int port) { return post(port, "?code=leak2&state=st8", ""); },
       "rejected POST /google: unexpected host, origin or path (Host='127.0.0.1:38251', Origin=None)\n"},
      {[](int port) { return post(port, "?code=leak3&state=st8", "http://evil.example"); },
       "rejected POST /google: unexpected host, origin or path (Host='127.0.0.1:38251', Origin='http://evil.example')\n"},
      {[](int port) { return post(port, "?code=leak4&state=st8", "auto", "/google?x=1"); },
       "rejected POST /google: unexpected host, origin or path (Host='127.0.0.1:38251', "
       "Origin='http://127.0.0.1:38251')\n"},
      {[](int port) { return post(port, "?code=leak5&state=st8", "auto", "/google", "abc"); },
       "rejected POST /google: bad Content-Length ("},
      {[](int port) { return post(port, "", "auto", "/google", "0"); }, "rejected POST /google: body length 0 ("},
      {[](int port) { return post(port, std::string(GOOGLE_MAX_BODY + 1, 'a')); },
       "rejected POST /google: body length 8193 ("},
      {[](int port) { return post(port, "?code=planted&state=other"); },
       "rejected POST /google: state differs from the sign-in's ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    browser_->on_open = [&](const std::string& url) {
      const int port = redirect_port(url);
      testutil::raw_exchange(port, c.request(port));
      testutil::raw_exchange(port, post(port, "?code=c&state=st8"));
      return true;
    };
    EXPECT_EQ(open_google_signin(kAuthorize, 30)["ok"], true);
    log = log_text();
    EXPECT_NE(log.find("  [oauth_bridge] Google loopback " + c.line), std::string::npos) << log;
    for (const char* leak : {"leak", "planted", "x=1"}) EXPECT_EQ(log.find(leak), std::string::npos) << leak;
  }
}

// Each refused request once wrote a line: 40 s of requests with a 15,000-byte Host header wrote
// 11,507 lines, and the log's size cap then cut its start line away. The first refusal is written,
// the rest counted, and what was only counted is written when the sign-in ends.
TEST_F(GoogleTest, RefusalsAreLoggedOnceAMinuteWithTheirCount) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  const std::string big_host(15000, 'h');
  browser_->on_open = [&](const std::string& url) {
    const int port = redirect_port(url);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(testutil::raw_exchange(port, get("/google", big_host)).status, 404);
    EXPECT_EQ(testutil::raw_exchange(port, post(port, "?code=c&state=st8")).status, 204);
    return true;
  };
  EXPECT_EQ(open_google_signin(kAuthorize, 30)["ok"], true);
  const std::string log = log_text();
  const std::string line = "  [oauth_bridge] Google loopback rejected GET /google: unexpected host or path (Host='" +
                           big_host + "', Origin=None)";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(log.find(line + "\n"), std::string::npos);
  EXPECT_NE(log.find(line + "; 49 refused since the last such line\n"), std::string::npos);
}

// The state stands in the address the browser is opened on, which other local users may read: a
// post of another user, with the right state, Host and Origin, finds the connection closed, and the
// sign-in takes ours.
TEST_F(GoogleTest, AnotherUserWithTheRightStateIsRefused) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  std::vector<int> theirs;
  int ours = 0;
  browser_->on_open = [&](const std::string& url) {
    const int port = redirect_port(url);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    theirs.push_back(testutil::raw_status_as_nobody(port, get("/google?code=theirs&state=st8", host)));
    theirs.push_back(testutil::raw_status_as_nobody(port, post(port, "?code=theirs&state=st8")));
    ours = testutil::raw_exchange(port, post(port, "?code=ours&state=st8")).status;
    return true;
  };
  json r = open_google_signin(kAuthorize, 30);
  EXPECT_EQ(theirs, (std::vector<int>{0, 0}));  // closed unanswered
  EXPECT_EQ(ours, 204);
  EXPECT_EQ(r.dump(), R"({"ok":true,"params":{"code":"ours","state":"st8"}})");
  EXPECT_NE(log_text().find("  [oauth_bridge] Google loopback refused a connection: its other end is not a socket "
                            "of this user"),
            std::string::npos)
      << log_text();
}

TEST_F(GoogleTest, TakesTheNextFreePortAndRunsOutAfterThree) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  int held = hold_port(38251);
  // Each browser starts the next sign-in while its own one waits; the fourth finds no port.
  std::vector<std::future<json>> running;
  std::promise<void> all_open;
  std::atomic<int> opened{0};
  browser_->on_open = [&](const std::string&) {
    if (++opened == 2) all_open.set_value();
    return true;
  };
  running.push_back(std::async(std::launch::async, [] { return open_google_signin("https://accounts.google.com/a", 2); }));
  running.push_back(std::async(std::launch::async, [] { return open_google_signin("https://accounts.google.com/b", 2); }));
  all_open.get_future().wait();
  EXPECT_EQ(open_google_signin("https://accounts.google.com/c#frag", 0.5).dump(), R"({"ok":false,"error":"no free port"})");
  for (auto& f : running) EXPECT_EQ(f.get()["error"], "timed out");
  ::close(held);

  std::vector<std::string> urls = browser_->opened();
  std::sort(urls.begin(), urls.end());
  ASSERT_EQ(urls.size(), 2u);
  // A URL without a query gets one.
  EXPECT_EQ(urls[0].rfind("https://accounts.google.com/a?redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u) << urls[0];
  EXPECT_EQ(urls[1].rfind("https://accounts.google.com/b?redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u) << urls[1];
  std::vector<int> ports = {redirect_port(urls[0]), redirect_port(urls[1])};
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<int>{41873, 45619}));
  const std::string log = log_text();
  EXPECT_NE(log.find("  [oauth_bridge] Google loopback port 38251 unavailable: OSError('bind 127.0.0.1:38251: "
                     "Address already in use')\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  [oauth_bridge] no free Google loopback port among (38251, 41873, 45619)\n"), std::string::npos);
  EXPECT_NE(log.find("  [oauth_bridge] timed out after 2s waiting for the Google redirect on http://127.0.0.1:"),
            std::string::npos);
}

TEST_F(GoogleTest, AFragmentStaysLastAndAnErrorComesBack) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  browser_->on_open = [&](const std::string& url) {
    int port = redirect_port(url);
    testutil::raw_exchange(port, post(port, "?error=access_denied&state=s1"));
    return true;
  };
  EXPECT_EQ(open_google_signin("https://accounts.google.com/auth?state=s1#section", 30).dump(),
            R"({"ok":false,"error":"access_denied"})");
  EXPECT_EQ(browser_->opened(),
            std::vector<std::string>{
                "https://accounts.google.com/auth?state=s1&redirect_uri=http%3A%2F%2F127.0.0.1%3A38251%2Fgoogle#section"});
}

// A provider may leave `state` out of an error redirect: that error ends the wait at once instead
// of the time-out; a code never gets in without the sign-in's state. States compare as the provider
// reads them (form-decoded), and a URL without one gets a fresh one of ours.
TEST_F(GoogleTest, AnErrorWithoutStateEndsTheWaitAndAStateIsAlwaysChecked) {
  if (!testutil::in_private_network()) return testutil::rerun_in_private_network();
  struct {
    const char* url;
    std::vector<std::string> posts;  // "OWN" stands for the state the program added
    std::vector<int> statuses;
    std::string result;
  } cases[] = {
      {"https://accounts.google.com/auth?state=s1", {"?error=access_denied"}, {204}, R"({"ok":false,"error":"access_denied"})"},
      {"https://accounts.google.com/auth?state=s1",
       {"?error=access_denied&state=forged", "?code=c0", "?error=x#state=s2", "?code=c1&error=consent_required&state=s1"},
       {404, 404, 404, 204},
       R"({"ok":false,"error":"consent_required"})"},
      {"https://accounts.google.com/auth?state=a%2Fb+c%3F", {"?code=c2&state=a/b%20c?"}, {204},
       R"({"ok":true,"params":{"code":"c2","state":"a/b%20c?"}})"},
      {"https://accounts.google.com/auth?client_id=c", {"?code=c3", "?code=c3&state=other", "?code=c3&state=OWN"},
       {404, 404, 204}, R"({"ok":true,"params":{"code":"c3","state":"OWN"}})"},
      {"https://accounts.google.com/auth?client_id=c", {"?error=access_denied"}, {204},
       R"({"ok":false,"error":"access_denied"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<int> statuses;
    std::string own;
    browser_->on_open = [&](const std::string& url) {
      const int port = redirect_port(url);
      own = url.substr(url.rfind("state=") + 6);
      for (std::string body : c.posts) {
        if (const size_t at = body.find("OWN"); at != std::string::npos) body.replace(at, 3, own);
        statuses.push_back(testutil::raw_exchange(port, post(port, body)).status);
      }
      return true;
    };
    std::string result = open_google_signin(c.url, 20).dump();
    if (const size_t at = c.result.find("OWN"); at != std::string::npos)
      EXPECT_EQ(result, std::string(c.result).replace(at, 3, own));
    else
      EXPECT_EQ(result, c.result);
    EXPECT_EQ(statuses, c.statuses);
  }
  // The state of our own: fresh each time, 32 URL-safe characters, after the redirect.
  const std::vector<std::string> opened = browser_->opened();
  const std::string a = opened[3], b = opened[4];
  const std::string tail = "&redirect_uri=http%3A%2F%2F127.0.0.1%3A38251%2Fgoogle&state=";
  ASSERT_NE(a.find(tail), std::string::npos) << a;
  EXPECT_EQ(a.size() - a.find(tail) - tail.size(), 32u) << a;
  EXPECT_EQ(a.substr(a.find(tail) + tail.size()).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace core::oauth_bridge
