// The callback relay against raw sockets and a real second process, and the forwarder's failures.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixture.h"
#include "core/fsutil.h"
#include "support/raw_http.h"

namespace core::oauth_bridge {
namespace {

const std::string kForwarder = std::string(KORRIN_BIN_DIR) + "/korrin_forward_callback";

class RelayTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    start_callback_relay();
    port_ = callback_relay_port();
    token_ = testutil::read_file(callback_token_file());
  }
  // A POST as the forwarder sends it, with `extra` header lines; `length` "" leaves it out.
  std::string post(const std::string& body, const std::string& extra = "", const std::string& length = "auto",
                   const std::string& host = "") {
    std::string r = "POST / HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port_) : host) + "\r\n";
    if (length == "auto")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    else if (!length.empty())
      r += "Content-Length: " + length + "\r\n";
    return r + extra + "\r\n" + body;
  }
  std::string token_line() const { return std::string(TOKEN_HEADER) + ": " + token_ + "\r\n"; }

  int port_ = 0;
  std::string token_;
};

TEST_F(RelayTest, WritesItsPortAndTokenForTheSameUserOnly) {
  const std::string port_file = home_.path() + "/.korrin/apple_callback.port";
  EXPECT_EQ(callback_port_file(), port_file);
  EXPECT_EQ(testutil::read_file(port_file), std::to_string(port_));  // bare digits, no line feed
  EXPECT_EQ(testutil::file_mode(port_file), 0600u);
  EXPECT_EQ(testutil::file_mode(callback_token_file()), 0600u);
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(testutil::file_mode(home_.path() + "/.korrin"), 0700u);
  EXPECT_NE(log_text().find("  [oauth_bridge] callback relay listening on 127.0.0.1:" + std::to_string(port_) + "\n"),
            std::string::npos);

  // A new start writes a new token; the old one is no longer heard.
  const std::string old = token_line();
  start_callback_relay();
  port_ = callback_relay_port();
  EXPECT_NE(testutil::read_file(callback_token_file()), token_);
  EXPECT_EQ(testutil::raw_exchange(port_, post("signinwithapple://callback?code=a", old)).status, 404);
}

TEST_F(RelayTest, StatusOfEveryRequestFormAndWhatItRoutes) {
  const std::string apple = "signinwithapple://callback?code=a";
  const std::string at_max = "signinwithapple://callback?state=" + std::string(RELAY_MAX_BODY - 33, 's');
  ASSERT_EQ(at_max.size(), RELAY_MAX_BODY);
  struct {
    const char* what;
    std::string request;
    int status;
    std::string routed;  // what the Apple slot then holds
  } cases[] = {
      {"the forwarder's request", post(apple, token_line()), 204, apple},
      {"8192 bytes", post(at_max, token_line()), 204, at_max},
      {"a GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", 501, ""},
      {"another port", post(apple, token_line(), "auto", "127.0.0.1:1"), 404, ""},
      {"another host", post(apple, token_line(), "auto", "localhost:" + std::to_string(port_)), 404, ""},
      {"no Host", "POST / HTTP/1.1\r\n" + token_line() + "Content-Length: 33\r\n\r\n" + apple, 404, ""},
      {"an Origin", post(apple, token_line() + "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n"), 404, ""},
      {"no token", post(apple), 404, ""},
      {"a wrong token", post(apple, std::string(TOKEN_HEADER) + ": " + std::string(64, '0') + "\r\n"), 404, ""},
      {"a token cut short", post(apple, std::string(TOKEN_HEADER) + ": " + token_.substr(0, 63) + "\r\n"), 404, ""},
      {"a length that is no number", post(apple, token_line(), "abc"), 400, ""},
      {"a length with a fraction", post(apple, token_line(), "33.0"), 400, ""},
      {"no length", post(apple, token_line(), ""), 413, ""},
      {"length 0", post("", token_line()), 413, ""},
      {"a negative length", post(apple, token_line(), "-5"), 413, ""},
      {"length 8193", post(at_max + "x", token_line()), 413, ""},
      {"a huge length", post(apple, token_line(), "99999999999999999999"), 413, ""},
      {"a body shorter than its length", post(apple, token_line(), "40"), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    detail::reset_for_tests();
    int fd = testutil::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    ::shutdown(fd, SHUT_WR);  // so a short body ends instead of waiting for its deadline
    testutil::RawResponse r = testutil::read_response(fd);
    ::close(fd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(slot_url(detail::apple_slot()), c.routed.empty() ? "(none)" : c.routed);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("  [oauth_bridge] callback relay refused a request (404): wrong host, origin or token\n"),
            std::string::npos);
  EXPECT_EQ(log.find(token_), std::string::npos);
}

TEST_F(RelayTest, BodyIsReadAsUtf8WithReplacementAndRoutedAsAnyUrl) {
  std::string r = post("signinwithapple://callback?state=\xFF", token_line());
  EXPECT_EQ(testutil::raw_exchange(port_, r).status, 204);
  EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback?state=\xEF\xBF\xBD");

  // Unrecognised: answered like any other, only logged.
  EXPECT_EQ(testutil::raw_exchange(port_, post("https://example.com/?code=zz", token_line())).status, 204);
  EXPECT_NE(log_text().find("  [oauth_bridge] unrecognized custom-scheme callback, ignoring: 'https://example.com/?code=***'\n"),
            std::string::npos);
}

TEST_F(RelayTest, ASecondProcessForwardsWhileIdleClientsHoldConnections) {
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(testutil::connect_loopback(port_));
  std::string half = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: 50\r\n\r\nsign";
  ASSERT_GT(::send(idle[0], half.data(), half.size(), MSG_NOSIGNAL), 0);

  // A password-reset link as an e-mail client's redirect hands it over: encoded twice over.
  const std::string link = "pellam://app-open%3Foid%3Doid-7%26resetPassCode%3Dpass-7%26username%3Da%252540b.c";
  auto r = testutil::run({kForwarder, link}, {"HOME=" + home_.path(), "http_proxy=http://127.0.0.1:9",
                                              "HTTP_PROXY=http://127.0.0.1:9", "ALL_PROXY=http://127.0.0.1:9"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(wait_for_reset_password_callback(0).dump(),
            R"({"ok":true,"params":{"oid":"oid-7","resetPassCode":"pass-7","username":"a@b.c"}})");
  for (int fd : idle) ::close(fd);

  // A percent-encoded Apple URL is stored as received, and its code is no more logged than a plain one.
  EXPECT_TRUE(forward_callback_url("signinwithapple://callback%3Fcode%3Dapple-code-9%26state%3Ds"));
  EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback%3Fcode%3Dapple-code-9%26state%3Ds");
  const std::string log = log_text();
  for (const char* secret : {"oid-7", "pass-7", "apple-code-9"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(RelayTest, ForwardFailuresAreLoggedAndFalse) {
  const std::string port_file = callback_port_file();
  const std::string url = "signinwithapple://callback?code=f";
  // A port file written by hand, with a line feed: still read.
  testutil::write_file(port_file, " " + std::to_string(port_) + "\n");
  EXPECT_TRUE(forward_callback_url(url));

  // A port that nobody listens on any more.
  int gone = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testutil::loopback_address(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(gone, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(gone);
  const int dead = ntohs(a.sin_port);

  struct {
    std::string port_text;  // "" removes the file
    std::string token;      // "" keeps the relay's
    std::string line;
  } cases[] = {
      {"", "", "forward failed, no relay port file: OSError('cannot open " + port_file + ": No such file or directory')"},
      {"abc", "", "forward failed, no relay port file: ValueError(\"relay port file holds no port number: 'abc'\")"},
      {"70000", "", "forward failed, no relay port file: ValueError(\"relay port file holds no port number: '70000'\")"},
      {std::to_string(dead), "",
       "forward to relay port " + std::to_string(dead) + " failed: OSError(\"Failed to connect to 127.0.0.1 port " +
           std::to_string(dead)},
      {std::to_string(port_), std::string(64, 'f'),
       "forward to relay port " + std::to_string(port_) + " failed: HTTPError('HTTP Error 404: Not Found')"},
      {std::to_string(port_), "bad\r\nX-Injected: 1",
       "forward to relay port " + std::to_string(port_) + " failed: ValueError('relay token file holds no token')"},
  };
  const std::string good_token = token_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.port_text.empty())
      ::unlink(port_file.c_str());
    else
      testutil::write_file(port_file, c.port_text);
    testutil::write_file(callback_token_file(), c.token.empty() ? good_token : c.token);
    EXPECT_FALSE(forward_callback_url(url, 1.0));
    EXPECT_NE(log_text().find("  [oauth_bridge] " + c.line), std::string::npos) << log_text();
  }
  EXPECT_EQ(slot_url(detail::apple_slot()), url);  // only the first forward arrived

  // A second process with no data folder yet: it is made, the read fails.
  testutil::TempDir fresh;
  auto r = testutil::run({kForwarder, url}, {"HOME=" + fresh.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(testutil::exists(fresh.path() + "/.korrin"));
  EXPECT_NE(r.out.find("[oauth_bridge] forward failed, no relay port file: OSError("), std::string::npos) << r.out;
}

}  // namespace
}  // namespace core::oauth_bridge
