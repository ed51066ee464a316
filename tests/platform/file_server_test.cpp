#include "platform/toolkit/file_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace platform::toolkit {
namespace {

struct Response {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

core::fsutil::Fd connect_to(int port) {
  core::fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testutil::loopback_address(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// One raw request, exactly as written: no client library normalises the path on the way. The
// header lines default to the Host the web view sends.
Response request(int port, const std::string& line, std::string headers = "") {
  if (headers.empty()) headers = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  core::fsutil::Fd fd = connect_to(port);
  std::string req = line + "\r\n" + headers + "\r\n";
  EXPECT_EQ(::send(fd.get(), req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  Response r;
  auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  r.body = split == std::string::npos ? "" : all.substr(split + 4);
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::fsutil::make_dirs(dir_ / "dist/assets");
    testutil::write_file(dir_ / "dist/index.html", "<p>hi</p>");
    testutil::write_file(dir_ / "dist/assets/app.js", "console.log(1)");
    testutil::write_file(dir_ / "dist/assets/site.css", "body{}");
    testutil::write_file(dir_ / "dist/a b.txt", "spaced");
    testutil::write_file(dir_ / "secret.txt", "outside");
    ASSERT_EQ(::symlink((dir_ / "secret.txt").c_str(), (dir_ / "dist/leak.txt").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "dist/assets/app.js").c_str(), (dir_ / "dist/inside.js").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.path().c_str(), (dir_ / "dist/up").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "dist/assets").c_str(), (dir_ / "dist/inner").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "dist/pipe.js").c_str(), 0644), 0);
    server_ = FileServer::serve_folder(dir_ / "dist");
  }
  testutil::TempDir dir_;
  std::unique_ptr<FileServer> server_;
};

TEST_F(FileServerTest, ServesBundleFilesWithTypesAndNoCaching) {
  EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(server_->port()));
  struct Case {
    std::string target, body, type;
  } cases[] = {
      {"/index.html", "<p>hi</p>", "text/html"},
      {"/assets/app.js?v=3#x", "console.log(1)", "text/javascript"},
      {"/assets/site.css", "body{}", "text/css"},
      {"/a%20b.txt", "spaced", "text/plain"},
      {"/./assets//app.js", "console.log(1)", "text/javascript"},
  };
  for (const auto& c : cases) {
    Response r = request(server_->port(), "GET " + c.target + " HTTP/1.1");
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate") << c.target;
    EXPECT_EQ(r.header("Pragma"), "no-cache") << c.target;
    EXPECT_EQ(r.header("Expires"), "0") << c.target;
  }
  Response head = request(server_->port(), "HEAD /index.html HTTP/1.1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, RefusesEverythingOutsideTheFolder) {
  const char* targets[] = {
      "/../secret.txt",       "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
      "/assets%2f..%2f..%2fsecret.txt", "/..%5csecret.txt", "/leak.txt", "/up/secret.txt",
      "/index.html%00.js",    "/assets",                  "/nope.html",         "/%zz",
      "/",                    "relative.html",            "/%2",
      // Links are never followed below the folder, even where they lead back inside.
      "/inside.js",           "/inner/app.js",
      // Only regular files: a FIFO is refused without waiting for a writer.
      "/pipe.js",
  };
  for (const char* t : targets) {
    Response r = request(server_->port(), std::string("GET ") + t + " HTTP/1.1");
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << t;
  }
  EXPECT_EQ(request(server_->port(), "POST /index.html HTTP/1.1").status, 405);
  EXPECT_EQ(request(server_->port(), "GARBAGE").status, 400);
}

// A site whose name resolves to 127.0.0.1 (DNS rebinding) reaches the port but names itself in Host.
TEST_F(FileServerTest, AnswersOnlyRequestsAddressedToItself) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"host:   LOCALHOST:" + port + "  \r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 421},
      {"Host: 127.0.0.1\r\n", 421},
      {"Host: 127.0.0.1:1\r\n", 421},
      {"Host: 127.0.0.1:" + port + "@evil.example\r\n", 421},
      {"Host: [::1]:" + port + "\r\n", 421},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 421},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", 421},
      {"X-Host: 127.0.0.1:" + port + "\r\n", 421},
  };
  for (const auto& c : cases) {
    Response r = request(server_->port(), "GET /index.html HTTP/1.1", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("<p>hi</p>"), std::string::npos) << c.headers;
    }
  }
}

// A file or folder of the bundle swapped for a link to outside while requests arrive: no request
// may be answered with what lies outside, however the swap and the request interleave.
TEST_F(FileServerTest, ALinkSwappedInDuringRequestsIsNeverFollowed) {
  core::fsutil::make_dirs(dir_ / "outside");
  testutil::write_file(dir_ / "outside/page.js", "outside");
  struct Case {
    std::string name, target, link_to;
    bool folder;
  } cases[] = {
      {"file", "/swap.js", dir_ / "secret.txt", false},
      {"folder", "/swapdir/page.js", dir_ / "outside", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / ("dist" + c.target.substr(0, c.target.find('/', 1)));
    const std::string other = path + ".other";
    if (c.folder) {
      core::fsutil::make_dirs(path);
      testutil::write_file(path + "/page.js", "inside");
    } else {
      testutil::write_file(path, "inside");
    }
    ASSERT_EQ(::symlink(c.link_to.c_str(), other.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // One step each way: the name is always there, as the real one or as the link.
      while (!stop) ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int served_inside = 0, served_outside = 0;
    for (int i = 0; i < 3000; ++i) {
      Response r = request(server_->port(), "GET " + c.target + " HTTP/1.1");
      if (r.body == "inside") ++served_inside;
      if (r.body.find("outside") != std::string::npos) ++served_outside;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(served_outside, 0);
    EXPECT_GT(served_inside, 0) << "the swap left the real one in place sometimes";
  }
}

// Each connection waiting for its request costs one descriptor, no thread: many slow clients
// neither pile threads up nor keep the page from being answered.
TEST_F(FileServerTest, SlowClientsDoNotStopTheServer) {
  auto threads = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const int before = threads();
  std::vector<core::fsutil::Fd> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(connect_to(server_->port()));
    ::send(slow.back().get(), "GET /index.html HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL);
  }
  Response r = request(server_->port(), "GET /index.html HTTP/1.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(threads() - before, 5) << "threads for waiting connections";
}

// A connection waiting for its request past the deadline is closed, however it trickles.
TEST(FileServerLimits, WholeRequestDeadlineAndCapWithTheOldestWaitingDropped) {
  testutil::TempDir dir;
  testutil::write_file(dir / "index.html", "<p>hi</p>");
  auto server = FileServer::serve_folder(dir.path(), {.max_connections = 4, .deadline = std::chrono::milliseconds(300)});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";

  // A byte every 100 ms would keep a per-read time-out happy forever.
  core::fsutil::Fd trickler = connect_to(server->port());
  bool closed_early = false;
  const std::string head = "GET /index.html HTTP/1.1\r\nX-Padding: " + std::string(60, 'x') + "\r\n" + host + "\r\n";
  for (char ch : head) {
    if (::send(trickler.get(), &ch, 1, MSG_NOSIGNAL) != 1) {
      closed_early = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char buf[64];
  EXPECT_TRUE(closed_early || ::recv(trickler.get(), buf, sizeof buf, 0) <= 0) << "answered a request that took too long";

  // At the cap, a new connection closes the oldest one still waiting for its request.
  // The deadline is out of reach here, so only the cap can close a connection.
  auto capped = FileServer::serve_folder(dir.path(), {.max_connections = 4, .deadline = std::chrono::minutes(10)});
  std::vector<core::fsutil::Fd> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(connect_to(capped->port()));
  Response r = request(capped->port(), "GET /index.html HTTP/1.1");
  EXPECT_EQ(r.status, 200);
  timeval guard{30, 0};  // against hanging only
  ::setsockopt(waiting.front().get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  EXPECT_EQ(::recv(waiting.front().get(), buf, sizeof buf, 0), 0) << "the oldest waiting connection was closed";
}

// Clients that ask for a large bundle file and never read the answer once held every place: each
// newcomer was closed and the window could not load its page. An answer that waits for such a
// reader gives its place up at the cap like a slow request, and the whole-request deadline ends it.
TEST(FileServerLimits, AnswersThatNobodyReadsGiveTheirPlaceUpAndEndAtTheDeadline) {
  testutil::TempDir dir;
  testutil::write_file(dir / "index.html", "<p>hi</p>");
  constexpr off_t kBig = 64 << 20;  // far beyond what the sockets' buffers take
  {
    const core::fsutil::Fd big(::open((dir / "big.js").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(big.get(), kBig), 0);
  }
  // Asks for the big file and reads its answer's head only.
  const auto stalled_reader = [](int port) {
    core::fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = testutil::loopback_address(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    EXPECT_EQ(::send(fd.get(), req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) head += c;
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    return fd;
  };

  // The deadline out of reach: only the cap can make room.
  auto capped = FileServer::serve_folder(dir.path(), {.max_connections = 4, .deadline = std::chrono::minutes(10)});
  std::vector<core::fsutil::Fd> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(stalled_reader(capped->port()));
  const std::string page = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(capped->port()) + "\r\n\r\n";
  // The server finds an answer stalled on its next write, a moment after the reader stops.
  testutil::RawResponse r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = testutil::raw_exchange(capped->port(), page, 10);
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>hi</p>");

  // An answer being written ends at the whole-request deadline: the reader finds the end early.
  auto timed = FileServer::serve_folder(dir.path(), {.max_connections = 4, .deadline = std::chrono::milliseconds(300)});
  core::fsutil::Fd reader = stalled_reader(timed->port());
  pollfd p{reader.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the deadline before reading on
  off_t got = 0;
  char buf[65536];
  timeval guard{30, 0};  // against hanging only
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  for (ssize_t n; (n = ::recv(reader.get(), buf, sizeof buf, 0)) > 0;) got += n;
  EXPECT_LT(got, kBig);
}

TEST(FileServerPage, ServesTheInlinePageAtTheRootOnly) {
  auto server = FileServer::serve_page("<h1>progress</h1>");
  Response r = request(server->port(), "GET /?x=1 HTTP/1.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>progress</h1>");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(request(server->port(), "GET /index.html HTTP/1.1").status, 404);
}

TEST(FileServerPage, MissingFolderAnswersNotFound) {
  // A missing page bundle is only logged at start; its window opens on nothing.
  auto server = FileServer::serve_folder("/nonexistent/korrin/dist");
  EXPECT_EQ(request(server->port(), "GET /index.html HTTP/1.1").status, 404);
}

}  // namespace
}  // namespace platform::toolkit
