// The loopback server against raw sockets: what each request gets back, and that no idle, slow or
// gone client holds up another request or stop().
#include "net/http_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/manual_reset_event.h"
#include "support/raw_http.h"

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
  ServerOptions o = echo_options();
  o.max_connections = 1;
  o.deadline = 300ms;
  Server server(std::move(o));
  server.start();
  int idle = testutil::connect_loopback(server.port());  // accepted first: the queue keeps order
  auto r = testutil::raw_exchange(server.port(), "POST /after HTTP/1.1\r\n\r\n", 10);
  EXPECT_EQ(r.body, "POST /after - []");
  // It was served only once the idle connection had been ended.
  EXPECT_TRUE(closed_by_server(idle, 0));
  ::close(idle);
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
