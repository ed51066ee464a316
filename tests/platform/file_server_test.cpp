#include "platform/toolkit/file_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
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
#include "support/no_tcp_diag.h"
#include "support/raw_http.h"
#include "support/test_clock.h"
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
    FileServer::Limits limits;
    limits.clock = clock_.source();
    limits.refusal_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      refusals_.push_back(line);
    };
    server_ = FileServer::serve_folder(dir_ / "dist", limits);
  }
  // The lines of the refusal log so far.
  std::vector<std::string> refusals() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusals_;
  }
  testutil::TempDir dir_;
  testutil::TestClock clock_;  // stands still: no minute of the refusal log ever passes here
  std::mutex mu_;
  std::vector<std::string> refusals_;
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

// The page's address is no secret: another local user who reaches the port gets nothing of the
// bundle. The kernel says whose socket is at the other end.
TEST_F(FileServerTest, AnotherUsersConnectionIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  const std::string get = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n";
  const std::string refused = "file server refused a connection: its other end is not a socket of this user";
  // The same on a kernel without TCP socket diagnostics, whose tables tell instead: the page loads.
  for (const bool tcp_diag : {true, false}) {
    SCOPED_TRACE(tcp_diag ? "with TCP diagnostics" : "without TCP diagnostics");
    std::optional<testutil::NoTcpDiag> seam;
    if (!tcp_diag) seam.emplace();
    EXPECT_EQ(testutil::raw_status_as_nobody(server_->port(), get), 0);
    EXPECT_EQ(testutil::raw_exchange(server_->port(), get).body, "<p>hi</p>");
    clock_.advance(std::chrono::minutes(1));  // each refusal on a line of its own
  }
  EXPECT_EQ(refusals(), (std::vector<std::string>{refused, refused}));
}

// Each refused request once went unlogged, or a flood of them could have filled the log: one line
// a minute, with the count of those only counted, and what is left written when the server ends.
TEST_F(FileServerTest, RefusalsAreLoggedOnceAMinuteWithTheirCount) {
  const std::string line = "file server refused a request (421): not addressed to it";
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(request(server_->port(), "GET /index.html HTTP/1.1", "Host: evil.example\r\n").status, 421);
  EXPECT_EQ(refusals(), std::vector<std::string>{line});
  clock_.advance(std::chrono::minutes(1));
  EXPECT_EQ(request(server_->port(), "PUT /index.html HTTP/1.1").status, 405);
  EXPECT_EQ(request(server_->port(), "GARBAGE").status, 400);
  const std::string line2 = "file server refused a request (405): a method other than GET or HEAD; 30 refused since the last such line";
  EXPECT_EQ(refusals(), (std::vector<std::string>{line, line2}));
  server_.reset();
  EXPECT_EQ(refusals(), (std::vector<std::string>{line, line2, "file server refused a request (400): no request line"}));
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

// Limits of a server for the tests below: `clock` measures, no line is logged, and the deadline is
// out of reach unless given.
FileServer::Limits limits_with(testutil::TestClock& clock, std::size_t max_connections,
                               std::chrono::milliseconds deadline = std::chrono::minutes(10)) {
  FileServer::Limits limits;
  limits.max_connections = max_connections;
  limits.deadline = deadline;
  limits.clock = clock.source();
  limits.refusal_log = [](const std::string&) {};
  return limits;
}

// A connection waiting for its request past the deadline is closed, however it trickles: a byte now
// and then would keep a per-read time-out happy forever.
TEST(FileServerLimits, WholeRequestDeadlineAndCapWithTheOldestWaitingDropped) {
  testutil::TempDir dir;
  testutil::write_file(dir / "index.html", "<p>hi</p>");
  testutil::TestClock clock;
  auto server = FileServer::serve_folder(dir.path(), limits_with(clock, 4, std::chrono::milliseconds(300)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string page = "GET /index.html HTTP/1.1\r\n" + host + "\r\n";

  core::fsutil::Fd trickler = connect_to(server->port());
  ASSERT_EQ(::send(trickler.get(), page.data(), 10, MSG_NOSIGNAL), 10);
  // Answered, so taken after the trickler: the trickler's deadline counts from now.
  EXPECT_EQ(testutil::raw_exchange(server->port(), page).status, 200);
  clock.advance(std::chrono::milliseconds(299));
  ASSERT_EQ(::send(trickler.get(), page.data() + 10, 10, MSG_NOSIGNAL), 10);
  clock.advance(std::chrono::milliseconds(1));
  // The rest of the request comes at the deadline: too late, and it wakes the server to see that.
  (void)::send(trickler.get(), page.data() + 20, page.size() - 20, MSG_NOSIGNAL);
  const testutil::RawResponse late = testutil::read_response(trickler.get(), 30);
  EXPECT_EQ(late.status, 0) << "answered a request that took too long: " << late.head;

  // At the cap, a new connection closes the oldest one still waiting for its request.
  auto capped = FileServer::serve_folder(dir.path(), limits_with(clock, 4));
  std::vector<core::fsutil::Fd> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(connect_to(capped->port()));
  Response r = request(capped->port(), "GET /index.html HTTP/1.1");
  EXPECT_EQ(r.status, 200);
  char buf[64];
  timeval guard{30, 0};  // against hanging only
  ::setsockopt(waiting.front().get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  EXPECT_EQ(::recv(waiting.front().get(), buf, sizeof buf, 0), 0) << "the oldest waiting connection was closed";
}

// A sparse file of `size` bytes at `path`.
void sparse_file(const std::string& path, off_t size) {
  const core::fsutil::Fd big(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::ftruncate(big.get(), size), 0);
}

// Asks for `target` with a receive buffer of `buffer` bytes and reads the answer's head only.
core::fsutil::Fd head_read(int port, const std::string& target, int buffer) {
  core::fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a = testutil::loopback_address(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  EXPECT_EQ(::send(fd.get(), req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) head += c;
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  return fd;
}

// Clients that ask for a large bundle file and never read the answer once held every place: each
// newcomer was closed and the window could not load its page. An answer whose reader has stopped
// for a while gives its place up at the cap like a slow request, and the whole-request deadline
// ends it.
TEST(FileServerLimits, AnswersThatNobodyReadsGiveTheirPlaceUpAndEndAtTheDeadline) {
  testutil::TempDir dir;
  testutil::write_file(dir / "index.html", "<p>hi</p>");
  constexpr off_t kBig = 64 << 20;  // far beyond what the sockets' buffers take
  sparse_file(dir / "big.js", kBig);
  testutil::TestClock clock;
  FileServer::Limits limits = limits_with(clock, 4);  // the deadline out of reach: only the cap makes room
  auto capped = FileServer::serve_folder(dir.path(), limits);
  std::vector<core::fsutil::Fd> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(head_read(capped->port(), "/big.js", 4096));
  const std::string page = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(capped->port()) + "\r\n\r\n";
  // No time has passed: a reader that has just taken bytes is no stalled one, and keeps its place.
  EXPECT_EQ(testutil::raw_exchange(capped->port(), page, 10).status, 0);
  // Once they have taken nothing for longer than the server waits, a newcomer gets a place. The
  // server may still fill their buffers a moment after they stop: then the next try finds them.
  testutil::RawResponse r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    clock.advance(limits.stalled_after + std::chrono::seconds(1));
    r = testutil::raw_exchange(capped->port(), page, 10);
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>hi</p>");
  capped.reset();  // ends the answers before their readers go: no write meets a closed reader

  // An answer being written ends at the whole-request deadline: the reader finds the end early.
  auto timed = FileServer::serve_folder(dir.path(), limits_with(clock, 4, std::chrono::milliseconds(300)));
  core::fsutil::Fd reader = head_read(timed->port(), "/big.js", 4096);
  clock.advance(std::chrono::milliseconds(300));  // the head came, so the deadline counts from before now
  off_t got = 0;
  char buf[65536];
  timeval guard{30, 0};  // against hanging only
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  for (ssize_t n; (n = ::recv(reader.get(), buf, sizeof buf, 0)) > 0;) got += n;
  EXPECT_LT(got, kBig);
}

// Reads an answer as fast as it comes until told to stop, counting its bytes.
class SteadyReader {
 public:
  SteadyReader(int port, const std::string& target) : fd_(head_read(port, target, 256 << 10)) {
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = ::recv(fd_.get(), buf.data(), buf.size(), 0)) > 0;) got_ += n;
      if (!stopping_) ended_ = true;
    });
  }
  ~SteadyReader() {
    stopping_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  off_t got() const { return got_; }
  // The server ended the answer (it was closed) before the reader stopped.
  bool ended() const { return ended_; }
  // Waits until `more` bytes beyond `from` have arrived; false when the answer ended first (or
  // after a minute, against hanging only).
  bool wait_past(off_t from, off_t more) const {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (got_ < from + more && !ended_ && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    return got_ >= from + more;
  }

 private:
  core::fsutil::Fd fd_;
  std::atomic<off_t> got_{0};
  std::atomic<bool> ended_{false}, stopping_{false};
  std::thread thread_;
};

// At the cap a newcomer once closed a download in progress: every answer still being written
// counted as closable. One whose reader takes bytes as they come keeps its place; the newcomer is
// the one closed.
TEST(FileServerLimits, AtTheCapAnAnswerThatMovesIsNeverClosed) {
  testutil::TempDir dir;
  testutil::write_file(dir / "index.html", "<p>hi</p>");
  sparse_file(dir / "huge.js", off_t{64} << 30);  // no reader gets to its end during the test
  testutil::TestClock clock;
  auto server = FileServer::serve_folder(dir.path(), limits_with(clock, 2));
  SteadyReader a(server->port(), "/huge.js"), b(server->port(), "/huge.js");
  // A minute later (far beyond the time a stalled reader keeps its place, well within the
  // deadline), each has moved on by more than the buffers between it and the server hold: the
  // server has written to each since then.
  clock.advance(std::chrono::minutes(1));
  constexpr off_t kPastBuffers = 16 << 20;
  ASSERT_TRUE(a.wait_past(a.got(), kPastBuffers));
  ASSERT_TRUE(b.wait_past(b.got(), kPastBuffers));
  const std::string page = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  EXPECT_EQ(testutil::raw_exchange(server->port(), page, 10).status, 0);  // no place for it
  // Both downloads go on.
  EXPECT_TRUE(a.wait_past(a.got(), kPastBuffers)) << "a download in progress was closed";
  EXPECT_TRUE(b.wait_past(b.got(), kPastBuffers)) << "a download in progress was closed";
  server.reset();  // ends both answers before their readers go: no write meets a closed reader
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
