/*
 * Speaks HTTP over plain loopback sockets, sending the request's bytes untouched and picking the
 * answer apart only as far as tests need. raw_exchange connects, sends and hands the socket to
 * read_response, which gathers bytes until the peer closes or time runs out and then splits them
 * at the first empty line. raw_status_as_nobody runs the same exchange in a forked child and
 * carries the status back through a pipe. Socket failures come back as -1, 0 or an empty
 * RawResponse rather than as exceptions.
 */
#include "support/raw_http.h"

#include <cctype>
#include <fcntl.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_util.h"

namespace testutil {

// The search starts at the first line break, so the status line is not taken for a header. The
// first matching line wins, and only spaces before the value are dropped.
std::string RawResponse::header(const std::string& name) const {
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    // Equal lengths are required before letters are compared, which keeps the loop inside both
    // strings: "Host: a" has its colon at 4, so only a four-letter name gets that far.
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
    }
    start = end;
  }
  return "";
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

int free_port() {
  const int fd = listen_loopback();
  if (fd < 0) return 0;
  const int port = port_of(fd);
  ::close(fd);
  return port;
}

RawResponse read_response(int fd, double timeout) {
  std::string all;
  // One deadline covers the whole answer: each poll gets only what is left, so a server that
  // trickles bytes cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  RawResponse r;
  size_t split = all.find("\r\n\r\n");
  // Without an empty line split is npos, and all that arrived counts as the head.
  r.head = all.substr(0, split);
  r.body = split == std::string::npos ? "" : all.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code stands at offset 9, so 12 bytes are the least that hold it.
  if (all.size() >= 12 && all.compare(0, 5, "HTTP/") == 0) r.status = std::atoi(all.substr(9, 3).c_str());
  return r;
}

RawResponse raw_exchange(int port, const std::string& request, double timeout) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test. After such an error the answer is still read, since the server may have
    // replied before closing.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawResponse r = read_response(fd, timeout);
  ::close(fd);
  return r;
}

int raw_status_as_nobody(int port, const std::string& request, double timeout) {
  if (::geteuid() != 0) return -1;
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return -1;
  // Memory is not shared after the fork, so the status has to travel through the pipe, and the
  // child's exit status says only whether it was written.
  const int rc = exit_status_as_nobody([&] {
    const int status = raw_exchange(port, request, timeout).status;
    return ::write(status_pipe[1], &status, sizeof status) == sizeof status ? 0 : 1;
  });
  ::close(status_pipe[1]);
  int status = -1;
  if (rc != 0 || ::read(status_pipe[0], &status, sizeof status) != sizeof status) status = -1;
  ::close(status_pipe[0]);
  return status;
}

}  // namespace testutil
