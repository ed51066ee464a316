// The callback relay against raw sockets and a real second process, and the forwarder's failures.
#include <atomic>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bridge_fixture.h"
#include "core/fsutil.h"
#include "support/no_tcp_diag.h"
#include "support/raw_http.h"

namespace core::oauth_bridge {
namespace {

const std::string kForwarder = std::string(KORRIN_BIN_DIR) + "/korrin_forward_callback";
const std::string kDash = "\xE2\x80\x94";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Appends to `got` (holding `n` of its `cap` bytes) what arrives on the connection `c` until the
// peer ends or is quiet for `quiet_ms` (a client waiting for an answer).
void take_until_quiet(int c, char* got, size_t cap, size_t& n, int quiet_ms) {
  for (pollfd p{c, POLLIN, 0}; n < cap && ::poll(&p, 1, quiet_ms) > 0;) {
    const ssize_t r = ::recv(c, got + n, cap - n, 0);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
}

// Everything read from `fd` until every writer has closed it.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A listener of user nobody on a port of its own, as another local user would hold the port that
// an old port file names: it keeps every byte that reaches it until a connection sends "DONE".
class ForeignListener {
 public:
  ForeignListener() {
    int port_pipe[2], bytes_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(bytes_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) run_as_nobody(port_pipe[1], bytes_pipe[1]);
    ::close(port_pipe[1]);
    ::close(bytes_pipe[1]);
    bytes_.reset(bytes_pipe[0]);
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
  }
  ~ForeignListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // 0 when this process cannot act as another user (not root).
  int port() const { return port_; }
  // Every byte that reached it before the "DONE" this sends; the listener ends.
  std::string received() {
    const int fd = testutil::connect_loopback(port_);
    (void)!::send(fd, "DONE", 4, MSG_NOSIGNAL);
    ::close(fd);
    const std::string got = read_to_end(bytes_.get());
    return got.size() >= 4 ? got.substr(0, got.size() - 4) : got;
  }

 private:
  [[noreturn]] static void run_as_nobody(int port_out, int bytes_out) {
    int port = 0;
    int fd = -1;
    if (testutil::become_nobody()) {
      fd = testutil::listen_loopback();
      if (fd >= 0) port = testutil::port_of(fd);
    }
    (void)!::write(port_out, &port, sizeof port);
    if (port == 0) ::_exit(1);
    static char got[1 << 16];
    size_t n = 0;
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(1);
      const size_t start = n;
      take_until_quiet(c, got, sizeof got, n, 500);
      ::close(c);
      if (n - start == 4 && std::string_view(got + start, 4) == "DONE") break;
    }
    (void)!::write(bytes_out, got, n);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  fsutil::Fd bytes_;
};

// A listener of user nobody that another local user opens and closes on `port` in a tight loop, so
// that at any moment it may hold the port or not: what a hand-off caught between a check of the
// port and its connection would send to it. It keeps every byte that reaches it.
class FlickeringListener {
 public:
  explicit FlickeringListener(int port) {
    int stop_pipe[2], bytes_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0 || ::pipe2(bytes_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop_pipe[1]);  // so that the parent's close is seen
      run_as_nobody(port, stop_pipe[0], bytes_pipe[1]);
    }
    ::close(stop_pipe[0]);
    ::close(bytes_pipe[1]);
    stop_.reset(stop_pipe[1]);
    bytes_.reset(bytes_pipe[0]);
  }
  ~FlickeringListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Ends the loop; every byte that reached it, and whether it ran as nobody at all.
  std::string received(bool& ran) {
    stop_.reset();
    const std::string got = read_to_end(bytes_.get());
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return got;
  }

 private:
  [[noreturn]] static void run_as_nobody(int port, int stop_in, int bytes_out) {
    if (!testutil::become_nobody()) ::_exit(1);
    static char got[1 << 16];
    size_t n = 0;
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a = testutil::loopback_address(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_in, POLLIN, 0}};
        if (::poll(p, 2, 0) >= 0 && p[1].revents) break;
        ::usleep(200);  // holds the port for a moment
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          take_until_quiet(c, got, sizeof got, n, 100);
          ::close(c);
        }
      }
      ::close(fd);
      ::usleep(200);  // and leaves it free for a moment
    }
    (void)!::write(bytes_out, got, n);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  fsutil::Fd stop_, bytes_;
};

// Connections that never send a byte, held open against `port`: one closed by the server is
// replaced at once, as a flood that goes on would do.
class IdleFlood {
 public:
  IdleFlood(int port, size_t connections) : thread_([this, port, connections] { run(port, connections); }) {}
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  // Waits until `n` connections have been made (the server took them, or its queue did).
  bool wait_for_connected(size_t n) const {
    for (int i = 0; i < 1000 && connected_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connected_ >= n;
  }

 private:
  void run(int port, size_t connections) {
    std::vector<int> fds(connections, -1);
    std::vector<bool> made(connections, false);
    std::vector<pollfd> polls(connections);
    while (!stop_) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) {
          fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          sockaddr_in a = testutil::loopback_address(port);
          (void)::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);  // goes on in the background
          made[i] = false;
        }
        polls[i] = {fds[i], static_cast<short>(made[i] ? POLLIN : POLLIN | POLLOUT), 0};
      }
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ::close(fds[i]);  // closed by the server: open another
          fds[i] = -1;
        } else if (polls[i].revents & POLLOUT) {
          made[i] = true;
          ++connected_;
        }
      }
    }
    for (int fd : fds) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> connected_{0};
  std::thread thread_;
};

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
  const int dead = testutil::free_port();
  ASSERT_NE(dead, 0);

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

// The port file outlives its relay: whoever listens on that port later must not be handed the
// callback's code and token or the relay token.
// The same on a kernel without TCP socket diagnostics, whose tables tell instead.
TEST_F(RelayTest, NothingIsSentToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  const std::string refused =
      "  [oauth_bridge] the callback relay's port is held by another user " + kDash + " not forwarding\n";
  for (const bool tcp_diag : {true, false}) {
    SCOPED_TRACE(tcp_diag ? "with TCP diagnostics" : "without TCP diagnostics");
    std::optional<testutil::NoTcpDiag> seam;
    if (!tcp_diag) seam.emplace();
    ForeignListener nobody;
    ASSERT_NE(nobody.port(), 0);
    const size_t logged = log_text().size();
    testutil::write_file(callback_port_file(), std::to_string(nobody.port()));
    EXPECT_FALSE(forward_callback_url("signinwithapple://callback?code=c0de&id_token=t0k", 1.0));
    EXPECT_EQ(nobody.received(), "");
    EXPECT_NE(log_text().find(refused, logged), std::string::npos) << log_text();

    // The relay's own port still takes the hand-off: its listener is this user's.
    testutil::write_file(callback_port_file(), std::to_string(port_));
    EXPECT_TRUE(forward_callback_url("signinwithapple://callback?code=c0de" + std::to_string(tcp_diag), 1.0))
        << log_text();
    EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback?code=c0de" + std::to_string(tcp_diag));
  }
}

// A check of the port's listener before connecting left a gap: another user who opened and closed a
// listener on a stale port in a tight loop caught 5 of 60 hand-offs, with the Apple code, the
// id_token and the relay token. The socket the connection reached is judged before a byte goes.
TEST_F(RelayTest, AListenerOfAnotherUserOpenedAtAnyMomentGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  const int port = testutil::free_port();
  ASSERT_NE(port, 0);
  testutil::write_file(callback_port_file(), std::to_string(port));
  FlickeringListener nobody(port);
  int forwarded = 0;
  for (int i = 0; i < 200; ++i) forwarded += forward_callback_url("signinwithapple://callback?code=c0de&id_token=t0k", 0.3);
  bool ran = false;
  EXPECT_EQ(nobody.received(ran), "");
  ASSERT_TRUE(ran);
  EXPECT_EQ(forwarded, 0);
}

// The relay token is a secret of this user, but no secret alone makes a peer ours: a request of
// another user that brings the right token finds the connection closed.
TEST_F(RelayTest, AnotherUserWithTheTokenIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  EXPECT_EQ(testutil::raw_status_as_nobody(port_, post("signinwithapple://callback?code=theirs", token_line())), 0);
  EXPECT_EQ(slot_url(detail::apple_slot()), "(none)");
  EXPECT_EQ(testutil::raw_exchange(port_, post("signinwithapple://callback?code=ours", token_line())).status, 204);
  EXPECT_EQ(slot_url(detail::apple_slot()), "signinwithapple://callback?code=ours");
  EXPECT_NE(log_text().find("  [oauth_bridge] callback relay refused a connection: its other end is not a socket of "
                            "this user\n"),
            std::string::npos)
      << log_text();
}

TEST_F(RelayTest, StoppingRemovesItsFilesButNoNewerOnes) {
  const struct {
    const char* what;
    bool newer;  // a later relay has written its own files meanwhile
  } cases[] = {{"its own files", false}, {"a later relay's files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_callback_relay();
    if (c.newer) {
      testutil::write_file(callback_port_file(), "1");
      testutil::write_file(callback_token_file(), std::string(64, 'b'));
    }
    stop_callback_relay();
    EXPECT_EQ(testutil::exists(callback_port_file()), c.newer);
    EXPECT_EQ(testutil::exists(callback_token_file()), c.newer);
  }
}

// Idle connections (no token, no byte) beyond the relay's places once held every one of them for
// the whole request deadline; a hand-off behind them timed out and the callback was lost.
TEST_F(RelayTest, AHandOffGetsThroughWhileIdleConnectionsFloodTheRelay) {
  IdleFlood flood(port_, 300);
  ASSERT_TRUE(flood.wait_for_connected(256));
  const std::string url = "signinwithapple://callback?code=through";
  EXPECT_TRUE(forward_callback_url(url)) << log_text();
  EXPECT_EQ(slot_url(detail::apple_slot()), url);
}

// A listener of this user that never takes the connection, or takes it and never answers: the
// forward gives up at its time-out and says so; without one, the second process would never end.
TEST_F(RelayTest, AForwardToAListenerThatNeverAnswersEndsAtItsTimeOut) {
  const struct {
    const char* what;
    bool accepts;
    std::string error;
  } cases[] = {
      {"never accepted", false, "OSError('the connection was not accepted within the time-out')"},
      {"accepted, never answered", true, "OSError('Operation timed out after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fsutil::Fd silent(testutil::listen_loopback());
    ASSERT_TRUE(silent.valid());
    const int port = testutil::port_of(silent.get());
    testutil::write_file(callback_port_file(), std::to_string(port));
    fsutil::Fd taken;
    std::thread taker;
    if (c.accepts) taker = std::thread([&] { taken.reset(::accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC)); });
    // timeout(1) ends it with status 124 if it hangs.
    auto r = testutil::run({"timeout", "60", kForwarder, "signinwithapple://callback?code=x", "0.3"},
                           {"HOME=" + home_.path()});
    if (taker.joinable()) taker.join();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (!c.accepts) {
      // Before its accept the kernel names no user for the socket (older kernels name root, as the
      // user of this test): nothing was sent over the connection it waits with.
      const fsutil::Fd queued(::accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      char byte;
      EXPECT_LE(::recv(queued.get(), &byte, 1, 0), 0) << "a byte reached a socket nobody had accepted";
    }
    EXPECT_NE(log_text().find("  [oauth_bridge] forward to relay port " + std::to_string(port) + " failed: " + c.error),
              std::string::npos)
        << log_text();
  }
}

// Each refused request once wrote a line of its own: a flood of them pushed the start line and
// everything before out of the log.
TEST_F(RelayTest, RefusalsAreLoggedOnceAMinuteWithTheirCount) {
  for (int i = 0; i < 200; ++i) ASSERT_EQ(testutil::raw_exchange(port_, post("signinwithapple://callback?code=a")).status, 404);
  const std::string line = "  [oauth_bridge] callback relay refused a request (404): wrong host, origin or token";
  EXPECT_EQ(count_of(log_text(), line), 1u) << log_text();
  EXPECT_EQ(count_of(log_text(), line + "\n"), 1u);
  // Stopping writes what was only counted.
  stop_callback_relay();
  EXPECT_EQ(count_of(log_text(), line), 2u);
  EXPECT_NE(log_text().find(line + "; 199 refused since the last such line\n"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace core::oauth_bridge
