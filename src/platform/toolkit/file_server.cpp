#include "platform/toolkit/file_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/mime.h"

namespace platform::toolkit {

struct FileServer::Content {
  std::string root;  // resolved bundle folder; empty for an inline page
  std::string page;
  bool missing = false;  // the bundle folder does not exist: every request is "Not Found"
};

namespace {

constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;
constexpr int READ_TIMEOUT_SECONDS = 10;
// Nothing of the page may be kept by the web view: a new build's files must show at once.
constexpr const char* NO_CACHE =
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void send_status(int fd, int code, const char* reason) {
  std::string body = std::to_string(code) + " " + reason + "\n";
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + NO_CACHE + "Connection: close\r\n\r\n";
  send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size());
}

std::string head_for(const std::string& type, size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + NO_CACHE + "Connection: close\r\n\r\n";
}

// Reads up to the blank line that ends the request head. False on time-out, close or overflow.
bool read_head(int fd, std::string& head) {
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > MAX_REQUEST_HEAD) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The real path of `rel` under `root`, or "" when it is missing, not a regular file, or lies
// outside root once every link is followed.
std::string confined_file(const std::string& root, const std::string& rel) {
  std::string joined = root + "/" + rel;
  char real[PATH_MAX];
  if (!::realpath(joined.c_str(), real)) return "";
  std::string r(real);
  if (r.compare(0, root.size() + 1, root + "/") != 0) return "";
  struct stat st {};
  if (::stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return r;
}

void serve_file(int fd, const std::string& path, bool head_only) {
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return send_status(fd, 404, "Not Found");
  struct stat st {};
  if (::fstat(file, &st) != 0) {
    ::close(file);
    return send_status(fd, 404, "Not Found");
  }
  std::string type = core::mime::guess_type(path).value_or("application/octet-stream");
  std::string head = head_for(type, static_cast<size_t>(st.st_size));
  if (send_all(fd, head.data(), head.size()) && !head_only) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(file, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !send_all(fd, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(file);
}

void handle(int fd, std::shared_ptr<const FileServer::Content> content) {
  timeval tv{READ_TIMEOUT_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  if (!read_head(fd, head)) return;
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return send_status(fd, 400, "Bad Request");
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return send_status(fd, 405, "Method Not Allowed");

  if (content->missing) return send_status(fd, 404, "Not Found");
  if (content->root.empty()) {
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path != "/") return send_status(fd, 404, "Not Found");
    std::string h = head_for("text/html; charset=utf-8", content->page.size());
    if (send_all(fd, h.data(), h.size()) && !head_only) send_all(fd, content->page.data(), content->page.size());
    return;
  }
  std::string rel = request_path_to_relative(target);
  if (rel.empty()) return send_status(fd, 404, "Not Found");
  std::string path = confined_file(content->root, rel);
  if (path.empty()) return send_status(fd, 404, "Not Found");
  serve_file(fd, path, head_only);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string request_path_to_relative(const std::string& target) {
  if (target.empty() || target[0] != '/') return "";
  std::string raw = target.substr(0, target.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      if (i + 2 >= raw.size()) return "";
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return "";
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += raw[i];
    }
  }
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return "";
  std::string rel;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg == "..") return "";
    if (!seg.empty() && seg != ".") {
      if (!rel.empty()) rel += '/';
      rel += seg;
    }
    start = end + 1;
  }
  return rel;
}

std::unique_ptr<FileServer> FileServer::serve_folder(const std::string& root) {
  char real[PATH_MAX];
  auto c = std::make_shared<Content>();
  // A missing bundle does not stop the program: its window opens and shows nothing.
  if (!::realpath(root.c_str(), real)) {
    if (errno != ENOENT && errno != ENOTDIR) throw core::OSError::from_errno(errno, "page folder " + root);
    c->missing = true;
    return std::unique_ptr<FileServer>(new FileServer(std::move(c)));
  }
  c->root = real;
  if (c->root == "/") throw core::OSError(EINVAL, "refusing to serve the root folder");
  return std::unique_ptr<FileServer>(new FileServer(std::move(c)));
}

std::unique_ptr<FileServer> FileServer::serve_page(const std::string& html) {
  auto c = std::make_shared<Content>();
  c->page = html;
  return std::unique_ptr<FileServer>(new FileServer(std::move(c)));
}

FileServer::FileServer(std::shared_ptr<const Content> content) : content_(std::move(content)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw core::OSError::from_errno(errno, "file server socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(listen_fd_);
    throw core::OSError::from_errno(err, "file server bind");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FileServer::~FileServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
}

std::string FileServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FileServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) {
        ::usleep(10000);
        continue;
      }
      return;
    }
    // Each request on a thread of its own; it holds the content, not the server.
    std::thread([fd, content = content_] {
      handle(fd, content);
      ::close(fd);
    }).detach();
  }
}

}  // namespace platform::toolkit
