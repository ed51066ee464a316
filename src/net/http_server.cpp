#include "net/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace net {
namespace {

constexpr std::size_t READ_CHUNK = 4096;
// Workers kept waiting for the next connection; more are made while connections are served.
constexpr std::size_t SPARE_WORKERS = 2;
// How often a newcomer at the cap looks again for a connection it may close.
constexpr std::chrono::milliseconds ADMIT_RECHECK{20};
// After answering, what the peer still sends is read and dropped for a moment before the socket is
// closed: closing with unread bytes resets the connection, and the peer could lose the answer.
constexpr std::chrono::milliseconds LINGER{500};
constexpr std::size_t LINGER_BYTES = 64 * 1024;
// Connections the system keeps ready for accepting (it caps this at its own limit). A short queue
// fills with idle connections and then drops a new one's handshake; taken from a long one, each
// idle connection is closed at once for a newcomer at the cap.
constexpr int LISTEN_BACKLOG = 4096;

[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`. False on the deadline, on stop (the wake descriptor is
// readable) or on a poll error.
bool wait_ready(int fd, short events, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;  // ready, or an error or hang-up that the next call reports
  }
}

// Appends what arrives to `buf`, at most `max` bytes. Bytes read, 0 at the peer's end, -1 on the
// deadline, on stop or on an error.
long read_some(int fd, int wake_fd, Clock::time_point deadline, std::string& buf, std::size_t max) {
  char chunk[READ_CHUNK];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, max < sizeof chunk ? max : sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_ready(fd, POLLIN, wake_fd, deadline)) return -1;
  }
}

bool send_all(int fd, int wake_fd, Clock::time_point deadline, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, wake_fd, deadline)) continue;
    return false;
  }
  return true;
}

// Whether bytes have arrived on `fd` that nobody has read yet.
bool unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool carries_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Ends our side and drops what the peer still sends for a moment; the connection's owner closes
// it after.
void end_gracefully(int fd, int wake_fd) {
  ::shutdown(fd, SHUT_WR);
  Clock::time_point until = Clock::now() + LINGER;
  std::string drop;
  std::size_t dropped = 0;
  while (dropped < LINGER_BYTES) {
    drop.clear();
    if (read_some(fd, wake_fd, until, drop, READ_CHUNK) <= 0) break;
    dropped += drop.size();
  }
}

}  // namespace

void Exchange::note_refusal(const std::string& line) {
  if (refusals_) refusals_->note(line);
}

void Exchange::refuse(int status, std::string_view why, const std::vector<Header>& headers) {
  note_refusal(refused_request(*name_, std::to_string(status), why));
  reply(status, headers);
}

std::string Exchange::read_body(std::size_t n) {
  std::string body;
  std::size_t take = pending_.size() < n ? pending_.size() : n;
  body.assign(pending_, 0, take);
  pending_.erase(0, take);
  while (body.size() < n) {
    if (read_some(fd_, wake_fd_, deadline_, body, n - body.size()) <= 0) break;
  }
  return body;
}

bool Exchange::reply(int status, const std::vector<Header>& headers, std::string_view body) {
  if (replied_) return false;
  replied_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  bool has_length = false;
  for (const auto& h : headers) {
    head += h.name + ": " + h.value + "\r\n";
    has_length = has_length || header_name_equals(h.name, "Content-Length");
  }
  if (!has_length && carries_body(status)) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (carries_body(status)) head.append(body);
  return send_all(fd_, wake_fd_, Clock::now() + write_limit_, head);
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      refusals_(std::make_unique<RefusalLog>(options_.refusal_log, options_.refusal_log_interval, options_.clock)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno(errno, "loopback server wake pipe");
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_.valid()) {
    int err = errno;
    stop();
    throw_errno(err, "loopback server socket");
  }
  int on = 1;
  if (options_.reuse_address) ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  socklen_t len = sizeof addr;
  const char* step = "bind 127.0.0.1:";
  bool ok = ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && !(ok = ::listen(listen_fd_.get(), LISTEN_BACKLOG) == 0)) step = "listen on 127.0.0.1:";
  if (ok && !(ok = ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)) step = "address of 127.0.0.1:";
  if (!ok) {
    int err = errno;
    stop();
    throw std::system_error(err, std::generic_category(), step + std::to_string(options_.port));
  }
  port_ = ntohs(addr.sin_port);
}

Server::~Server() { stop(); }

std::string Server::host() const { return "127.0.0.1:" + std::to_string(port_); }

void Server::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (std::size_t i = 0; i < SPARE_WORKERS; ++i) spawn_worker();
}

void Server::spawn_worker() {
  // Workers that ended are collected here; they set `done` as their last step.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::thread([this, it] { worker_loop(it); });
    ++alive_;
  } catch (const std::exception& e) {
    // The workers already there go on serving; only this one is missing.
    std::fprintf(stderr, "loopback server: no thread for a worker: %s\n", e.what());
    workers_.erase(it);
  }
}

void Server::worker_loop(std::list<Worker>::iterator self) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++waiting_;
    }
    int fd = accept_one();
    {
      std::lock_guard<std::mutex> lock(mu_);
      --waiting_;
      if (fd < 0) break;
      // Others must be waiting for the next connections while this one is served; at the cap they
      // are the ones that close an idle connection for a newcomer.
      if (waiting_ < SPARE_WORKERS && alive_ < options_.max_connections + SPARE_WORKERS && !stopping_) spawn_worker();
    }
    if (refusals_->admits(fd, options_.name)) {
      const std::optional<OpenList::iterator> slot = admit(fd);
      if (!slot) {
        ::close(fd);
        break;
      }
      serve_connection(*slot);
    } else {
      ::close(fd);  // unanswered: whatever it sent is never read
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || waiting_ >= SPARE_WORKERS) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  --alive_;
  self->done = true;
}

int Server::accept_one() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return -1;
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // Another worker took it, or the peer gave up already.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: give running connections a moment to end instead of spinning.
      pollfd wake{wake_read_.get(), POLLIN, 0};
      if (::poll(&wake, 1, 50) > 0) return -1;
      continue;
    }
    std::perror("loopback server: accept");
    return -1;
  }
}

void Server::stop() noexcept {
  std::lock_guard<std::mutex> once(stop_mu_);
  if (stopped_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  place_.notify_all();
  if (wake_write_.valid()) {
    char x = 1;
    while (::write(wake_write_.get(), &x, 1) < 0 && errno == EINTR) {
    }
  }
  // No worker is made once stopping_ is set, so the list is complete.
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
  if (refusals_) refusals_->flush();
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
  stopped_ = true;
}

std::optional<Server::OpenList::iterator> Server::admit(int fd) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return std::nullopt;
    const Clock::time_point now = now_by(options_.clock);
    if (open_.size() - closing_ < options_.max_connections) return open_.insert(open_.end(), Open{fd, now});
    // The oldest that has nothing waiting to be read and has had a moment to send it. A request
    // that has arrived but whose worker has not read it yet, or whose client connected only just
    // now, is never closed: it must not lose its place to the very flood it came through, nor to
    // requests that arrived with it.
    auto oldest = std::find_if(open_.begin(), open_.end(), [&](const Open& o) {
      return o.closable && !o.closed && now - o.since >= options_.close_grace && !unread_bytes(o.fd);
    });
    if (oldest != open_.end()) {
      // Its worker sees the end of the connection at once and ends it; its place is taken now.
      ::shutdown(oldest->fd, SHUT_RDWR);
      oldest->closed = true;
      ++closing_;
      continue;
    }
    // Every one is in its handler or about to read what arrived: wait for one to end, looking
    // again shortly, as a connection whose bytes were read may turn idle without a signal.
    place_.wait_for(lock, ADMIT_RECHECK);
  }
}

void Server::set_closable(OpenList::iterator slot, bool closable) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot->closable = closable;
  }
  if (closable) place_.notify_all();
}

bool Server::enter_handler(OpenList::iterator slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot->closed) return false;
  slot->closable = false;
  return true;
}

void Server::leave(OpenList::iterator slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot->closed) --closing_;
    open_.erase(slot);
  }
  place_.notify_all();
}

void Server::serve_connection(OpenList::iterator slot) {
  const int fd = slot->fd;
  const core::fsutil::Fd connection(fd);
  // Declared after the descriptor, so its place is given up before the descriptor is closed: a
  // newcomer never shuts down a number that has been reused.
  struct Leave {
    Server* server;
    OpenList::iterator slot;
    ~Leave() { server->leave(slot); }
  } leave{this, slot};
  const Clock::time_point start = Clock::now();
  Exchange ex(fd, wake_read_.get(), port_, start + options_.deadline, options_.deadline, refusals_.get(),
              &options_.name);
  serve_request(slot, ex, start + std::min(options_.head_deadline, options_.deadline));
}

void Server::serve_request(OpenList::iterator slot, Exchange& ex, Clock::time_point head_deadline) {
  const int fd = ex.fd_;
  std::string buf;
  std::size_t end;
  while ((end = find_head_end(buf)) == std::string::npos) {
    if (buf.size() > MAX_HEAD_BYTES) {
      ex.reply(431);
      return end_gracefully(fd, wake_read_.get());
    }
    // Idle, too slow, gone, closed for a newcomer or stopping: nothing to answer.
    if (read_some(fd, wake_read_.get(), head_deadline, buf, MAX_HEAD_BYTES + 1 - buf.size()) <= 0) return;
  }
  ParseResult parsed = parse_request_head(std::string_view(buf).substr(0, end));
  if (parsed.status != 0) {
    ex.reply(parsed.status);
    return end_gracefully(fd, wake_read_.get());
  }
  ex.request_ = std::move(parsed.request);
  ex.pending_ = buf.substr(end);
  auto handler = options_.handlers.find(ex.request_.method);
  if (handler == options_.handlers.end()) {
    ex.reply(501);
    return end_gracefully(fd, wake_read_.get());
  }
  if (!enter_handler(slot)) return;
  try {
    handler->second(ex);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback server: %s handler failed: %s\n", ex.request_.method.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "loopback server: %s handler failed\n", ex.request_.method.c_str());
  }
  if (!ex.replied()) return;
  set_closable(slot, true);
  end_gracefully(fd, wake_read_.get());
}

}  // namespace net
