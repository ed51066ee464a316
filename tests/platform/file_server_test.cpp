#include "platform/toolkit/file_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fsutil.h"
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

// One raw request, exactly as written: no client library normalises the path on the way.
Response request(int port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testutil::loopback_address(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = line + "\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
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
      {"/inside.js", "console.log(1)", "text/javascript"},  // a link that stays inside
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
  };
  for (const char* t : targets) {
    Response r = request(server_->port(), std::string("GET ") + t + " HTTP/1.1");
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << t;
  }
  EXPECT_EQ(request(server_->port(), "POST /index.html HTTP/1.1").status, 405);
  EXPECT_EQ(request(server_->port(), "GARBAGE").status, 400);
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
