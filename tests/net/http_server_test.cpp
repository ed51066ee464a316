// The loopback server against raw sockets: what each request gets back, and that no idle, slow or
// gone client holds up another request or stop().
#include "net/http_server.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <cerrno>
#include <future>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/manual_reset_event.h"
#include "support/no_tcp_diag.h"
#include "support/raw_http.h"
#include "support/test_clock.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// True when the server closed `fd` (without sending anything) within `seconds`.
bool closed_by_server(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// An echo handler: the method, target, one header and the body it was sent.
ServerOptions echo_options() {
  ServerOptions o;
  o.handlers["POST"] = [](Exchange& ex) {
    const std::string* len = ex.request().header("Content-Length");
    std::string body = ex.read_body(len ? std::stoul(*len) : 0);
    const std::string* x = ex.request().header("X-Probe");
    ex.reply(200, {{"Content-Type", "text/plain"}},
             ex.request().method + " " + ex.request().target + " " + (x ? *x : "-") + " [" + body + "]");
  };
  o.handlers["DELETE"] = [](Exchange& ex) { ex.reply(204, {{"X-Done", "1"}}, "dropped"); };
  o.handlers["PUT"] = [](Exchange&) { throw std::runtime_error("handler broke"); };
  return o;
}

TEST(HttpServer, AnswersEachRequestByItsMethodsHandler) {
  Server server(echo_options());
  server.start();
  const int port = server.port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.host(), "127.0.0.1:" + std::to_string(port));

  auto r = testutil::raw_exchange(port, "POST /a?b=c HTTP/1.1\r\nx-probe: yes\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /a?b=c yes [hello]");
  EXPECT_EQ(r.header("Content-Length"), "23");
  EXPECT_EQ(r.header("Connection"), "close");

  // A 204 carries neither a body nor a length, whatever the handler passed.
  r = testutil::raw_exchange(port, "DELETE / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("X-Done"), "1");
  EXPECT_EQ(r.header("Content-Length"), "");
  EXPECT_EQ(r.body, "");

  struct {
    const char* request;
    int status;
  } refusals[] = {
      {"GET / HTTP/1.1\r\n\r\n", 501},
      {"post / HTTP/1.1\r\n\r\n", 501},  // methods are exact
      {"POST / HTTP/2.0\r\n\r\n", 505},
      {"POST /\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(testutil::raw_exchange(port, c.request).status, c.status);
  }
  std::string huge = "POST / HTTP/1.1\r\nX-Big: " + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n";
  EXPECT_EQ(testutil::raw_exchange(port, huge).status, 431);

  // A handler that throws loses its connection, not the server.
  int fd = testutil::connect_loopback(port);
  std::string put = "PUT / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, put.data(), put.size(), 0), static_cast<ssize_t>(put.size()));
  EXPECT_TRUE(closed_by_server(fd, 5));
  ::close(fd);
  EXPECT_EQ(testutil::raw_exchange(port, "POST / HTTP/1.1\r\n\r\n").status, 200);
}

TEST(HttpServer, BodyArrivesInPiecesOrEndsShort) {
  Server server(echo_options());
  server.start();
  // Part of the body comes with the head, the rest later.
  int fd = testutil::connect_loopback(server.port());
  std::string first = "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nab";
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::send(fd, "cdef", 4, 0), 4);
  EXPECT_EQ(testutil::read_response(fd).body, "POST / - [abcdef]");
  ::close(fd);

  // A client that ends its side early: the handler gets what came.
  fd = testutil::connect_loopback(server.port());
  std::string cut = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::send(fd, cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(testutil::read_response(fd).body, "POST / - [abc]");
  ::close(fd);
}

TEST(HttpServer, AnAnswerWithoutReadingTheBodyStillReachesTheClient) {
  ServerOptions o;
  o.handlers["POST"] = [](Exchange& ex) { ex.reply(413); };
  Server server(std::move(o));
  server.start();
  std::string request = "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x');
  EXPECT_EQ(testutil::raw_exchange(server.port(), request).status, 413);
}

TEST(HttpServer, IdleAndSlowClientsHoldUpNoOtherRequest) {
  ServerOptions o = echo_options();
  o.deadline = 30s;  // far beyond the test: anything served one after another would hang here
  o.head_deadline = 30s;
  Server server(std::move(o));
  server.start();
  const int port = server.port();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(testutil::connect_loopback(port));
  // One sends half a head, one half a body.
  std::string half_head = "POST / HTTP/1.1\r\nHost: 127";
  ASSERT_EQ(::send(idle[0], half_head.data(), half_head.size(), 0), static_cast<ssize_t>(half_head.size()));
  std::string half_body = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(idle[1], half_body.data(), half_body.size(), 0), static_cast<ssize_t>(half_body.size()));

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testutil::raw_exchange(port, "POST /next HTTP/1.1\r\n\r\n").body, "POST /next - []");
  // The idle ones are still open: they were never in the way.
  for (int fd : idle) EXPECT_FALSE(closed_by_server(fd, 0));
  for (int fd : idle) ::close(fd);
}

TEST(HttpServer, DeadlineEndsAConnectionThatNeverFinishes) {
  ServerOptions o = echo_options();
  o.deadline = 200ms;
  Server server(std::move(o));
  server.start();
  int idle = testutil::connect_loopback(server.port());
  int slow_body = testutil::connect_loopback(server.port());
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(slow_body, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(closed_by_server(idle, 10));
  // The slow body's handler gets what came by the deadline; its answer still goes out.
  EXPECT_EQ(testutil::read_response(slow_body, 10).body, "POST / - [abc]");
  ::close(idle);
  ::close(slow_body);
}

TEST(HttpServer, ConnectionsBeyondTheCapWaitTheirTurn) {
  testutil::TestClock clock;  // read as a connection takes its place; standing, no grace runs out
  ServerOptions o = echo_options();
  o.max_connections = 1;
  o.deadline = 300ms;
  o.clock = clock.source();
  Server server(std::move(o));
  server.start();
  int idle = testutil::connect_loopback(server.port());
  // In its place before the next one comes: workers judge whose each connection is between taking
  // it and giving it a place, so two that arrive together may take their places in either order.
  ASSERT_TRUE(clock.wait_for_reads(1));
  auto r = testutil::raw_exchange(server.port(), "POST /after HTTP/1.1\r\n\r\n", 10);
  EXPECT_EQ(r.body, "POST /after - []");
  // It was served only once the idle connection had been ended.
  EXPECT_TRUE(closed_by_server(idle, 0));
  ::close(idle);
}

// Idle connections once held their places for the whole request deadline: enough of them kept
// every other request out. Only the head has the short deadline; a body may take the long one.
TEST(HttpServer, AConnectionWithoutAWholeHeadIsClosedAtTheHeadDeadline) {
  ServerOptions o = echo_options();
  o.head_deadline = 200ms;
  o.deadline = 30s;
  Server server(std::move(o));
  server.start();
  int idle = testutil::connect_loopback(server.port());
  int half_head = testutil::connect_loopback(server.port());
  int slow_body = testutil::connect_loopback(server.port());
  std::string part = "POST / HTTP/1.1\r\nHost: 12";
  ASSERT_EQ(::send(half_head, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nab";
  ASSERT_EQ(::send(slow_body, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(closed_by_server(idle, 10));
  EXPECT_TRUE(closed_by_server(half_head, 10));
  ASSERT_EQ(::send(slow_body, "cdef", 4, 0), 4);
  EXPECT_EQ(testutil::read_response(slow_body, 10).body, "POST / - [abcdef]");
  for (int fd : {idle, half_head, slow_body}) ::close(fd);
}

// At the cap a newcomer takes the place of the oldest connection that is not in its handler; one
// in its handler keeps its place, and the newcomer waits for it.
TEST(HttpServer, AtTheCapANewcomerClosesTheOldestIdleConnectionButNoHandlers) {
  testutil::TestClock clock;  // read once as each connection takes its place, then at the cap
  ServerOptions o = echo_options();
  o.max_connections = 2;
  o.head_deadline = 30s;  // out of reach: only the cap closes anything here
  o.deadline = 30s;
  o.clock = clock.source();
  Server server(std::move(o));
  server.start();
  const int port = server.port();
  int first = testutil::connect_loopback(port);
  ASSERT_TRUE(clock.wait_for_reads(1));  // in its place before the second comes
  int second = testutil::connect_loopback(port);
  ASSERT_TRUE(clock.wait_for_reads(2));
  clock.advance(1s);  // both idle past their grace (100 ms)
  EXPECT_EQ(testutil::raw_exchange(port, "POST /new HTTP/1.1\r\n\r\n", 10).body, "POST /new - []");
  EXPECT_TRUE(closed_by_server(first, 10));
  EXPECT_FALSE(closed_by_server(second, 0));
  ::close(first);
  ::close(second);

  // Both places held by handlers waiting for their bodies: the newcomer is answered after them.
  std::atomic<int> in_handler{0};
  ServerOptions busy = echo_options();
  busy.max_connections = 2;
  busy.head_deadline = 30s;
  busy.deadline = 30s;
  auto echo = busy.handlers["POST"];
  busy.handlers["POST"] = [&in_handler, echo](Exchange& ex) {
    ++in_handler;
    echo(ex);
  };
  Server held(std::move(busy));
  held.start();
  int a = testutil::connect_loopback(held.port());
  int b = testutil::connect_loopback(held.port());
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n";
  ASSERT_EQ(::send(a, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::send(b, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  for (int i = 0; i < 1000 && in_handler < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(in_handler, 2);
  int late = testutil::connect_loopback(held.port());
  std::string request = "POST /late HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(late, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(::send(a, "x", 1, 0), 1);
  ASSERT_EQ(::send(b, "y", 1, 0), 1);
  EXPECT_EQ(testutil::read_response(a, 10).body, "POST / - [x]");
  EXPECT_EQ(testutil::read_response(b, 10).body, "POST / - [y]");
  EXPECT_EQ(testutil::read_response(late, 10).body, "POST /late - []");
  for (int fd : {a, b, late}) ::close(fd);
}

// A client is put off between connecting and sending by a busy machine: a newcomer at the cap
// once closed it as idle, and its request was lost. Within the grace it keeps its place, and the
// newcomer is served after it.
TEST(HttpServer, AtTheCapAClientThatHasJustConnectedKeepsItsPlace) {
  ServerOptions o = echo_options();
  o.max_connections = 1;
  o.head_deadline = 30s;
  o.deadline = 30s;
  testutil::TestClock clock;  // stands still: the early client never leaves its grace
  o.clock = clock.source();
  Server server(std::move(o));
  server.start();
  const int port = server.port();
  const int early = testutil::connect_loopback(port);
  ASSERT_TRUE(clock.wait_for_reads(1));  // in its place
  auto newcomer = std::async(std::launch::async, [port] {
    return testutil::raw_exchange(port, "POST /newcomer HTTP/1.1\r\n\r\n", 10).body;
  });
  ASSERT_TRUE(clock.wait_for_reads(3));  // the newcomer has looked at the cap twice and waits
  const std::string request = "POST /early HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(testutil::read_response(early, 10).body, "POST /early - []");
  EXPECT_EQ(newcomer.get(), "POST /newcomer - []");
  ::close(early);
}

// A flood of refused requests once wrote a line each and pushed everything else out of the log.
TEST(HttpServer, RefusalsAreWrittenAtMostOncePerIntervalWithTheirCount) {
  std::mutex mu;
  std::vector<std::string> lines;
  testutil::TestClock clock;
  ServerOptions o;
  o.clock = clock.source();
  o.refusal_log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  o.handlers["POST"] = [](Exchange& ex) {
    ex.note_refusal("refused " + ex.request().target);
    ex.reply(403);
  };
  auto written = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  };
  Server server(std::move(o));
  server.start();
  auto refuse = [&](int i) {
    EXPECT_EQ(testutil::raw_exchange(server.port(), "POST /" + std::to_string(i) + " HTTP/1.1\r\n\r\n").status, 403);
  };
  for (int i = 1; i <= 5; ++i) refuse(i);
  EXPECT_EQ(written(), std::vector<std::string>{"refused /1"});
  clock.advance(59s);
  refuse(6);
  EXPECT_EQ(written(), std::vector<std::string>{"refused /1"});  // still within the minute
  clock.advance(1s);
  refuse(7);
  refuse(8);
  refuse(9);
  EXPECT_EQ(written(), (std::vector<std::string>{"refused /1", "refused /7; 6 refused since the last such line"}));
  server.stop();  // what was only counted is written
  EXPECT_EQ(written(), (std::vector<std::string>{"refused /1", "refused /7; 6 refused since the last such line",
                                                 "refused /9; 2 refused since the last such line"}));
}

// A state or nonce read from a command line once let another local user's request in; the kernel
// knows whose socket is at the other end, and nothing of another user is served.
TEST(HttpServer, OnlyConnectionsFromSocketsOfItsOwnUserAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o = echo_options();
  o.name = "test server";
  o.refusal_log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  Server server(std::move(o));
  server.start();
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  // The same on a kernel without TCP socket diagnostics, whose tables tell instead.
  for (const bool tcp_diag : {true, false}) {
    SCOPED_TRACE(tcp_diag ? "with TCP diagnostics" : "without TCP diagnostics");
    std::optional<testutil::NoTcpDiag> seam;
    if (!tcp_diag) seam.emplace();
    EXPECT_EQ(testutil::raw_status_as_nobody(server.port(), request), 0);  // closed unanswered
    EXPECT_EQ(testutil::raw_exchange(server.port(), request).body, "POST /x - [hi]");
  }
  server.stop();
  const std::string refused = "test server refused a connection: its other end is not a socket of this user";
  EXPECT_EQ(lines, (std::vector<std::string>{refused, refused}));  // the second written by stop()
}

TEST(HttpServer, StopEndsOpenConnectionsAndFreesThePort) {
  core::ManualResetEvent in_handler;
  ServerOptions o;
  o.deadline = 60s;
  o.handlers["POST"] = [&](Exchange& ex) {
    in_handler.set();
    ex.read_body(1000);  // waits for bytes that never come
    ex.reply(200);
  };
  auto server = std::make_unique<Server>(std::move(o));
  server->start();
  const int port = server->port();
  int idle = testutil::connect_loopback(port);
  int reading = testutil::connect_loopback(port);
  std::string head = "POST / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(reading, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(in_handler.wait(10));
  server->stop();  // returns although both clients would wait a minute
  server->stop();  // and again, harmlessly
  EXPECT_EQ(testutil::connect_loopback(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(idle);
  ::close(reading);
  server.reset();
}

TEST(HttpServer, APortInUseIsAnOsError) {
  Server first(ServerOptions{});
  ServerOptions o;
  o.port = first.port();
  o.reuse_address = false;
  try {
    Server second(std::move(o));
    FAIL() << "bound a port in use";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("bind 127.0.0.1:" + std::to_string(first.port())), std::string::npos);
  }
}

}  // namespace
}  // namespace net
