#include "platform/toolkit/file_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "core/errors.h"
#include "core/mime.h"
#include "core/text.h"

namespace platform::toolkit {

struct FileServer::Content {
  core::fsutil::Fd root;  // the bundle folder, opened once; none for an inline page or a missing bundle
  std::string page;
  bool missing = false;  // the bundle folder does not exist: every request is "Not Found"
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;
constexpr const char* SERVER_NAME = "file server";  // in its refusal lines
constexpr size_t SEND_CHUNK = 256 * 1024;
// Accepted connections waiting to be judged: at this many, the loop accepts no more until one is.
constexpr size_t MAX_UNJUDGED = 64;
// After the process runs out of descriptors, accepting waits this long before it tries again.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);
// Nothing of the page may be kept by the web view: a new build's files must show at once.
constexpr const char* NO_CACHE =
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";

std::string status_answer(int code, const char* reason) {
  std::string body = std::to_string(code) + " " + reason + "\n";
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + NO_CACHE + "Connection: close\r\n\r\n" + body;
}

std::string head_for(const std::string& type, size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         NO_CACHE + "Connection: close\r\n\r\n";
}

// Exactly one Host header, naming this server by its loopback address or "localhost" with its
// port. Anything else is a page of another site reaching us by a name that resolves here.
bool addressed_to_us(const std::string& head, int port) {
  const std::string want_port = ":" + std::to_string(port);
  int hosts = 0;
  bool ours = false;
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    at = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !core::text::iequals_ascii(line.substr(0, colon), "host")) continue;
    ++hosts;
    const std::string_view value = core::text::strip(line.substr(colon + 1));
    ours = core::text::iequals_ascii(value, "127.0.0.1" + want_port) ||
           core::text::iequals_ascii(value, "localhost" + want_port);
  }
  return hosts == 1 && ours;
}

// Opens `rel` (segments joined by "/") below the folder `root`, one segment at a time and never
// through a link, and keeps it only when what was opened is a regular file (its size in `size`).
core::fsutil::Fd open_below(const core::fsutil::Fd& root, const std::string& rel, off_t& size) {
  core::fsutil::Fd dir;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string segment = rel.substr(start, slash - start);
    dir.reset(::openat(dir.valid() ? dir.get() : root.get(), segment.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return {};
  }
  // O_NONBLOCK: a FIFO must not hold the server up before it is found not to be a file.
  core::fsutil::Fd file(::openat(dir.valid() ? dir.get() : root.get(), rel.substr(start).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  size = st.st_size;
  return file;
}

// One connection: its request head as it arrives, then its answer as it leaves.
struct Connection {
  core::fsutil::Fd socket;
  Clock::time_point deadline;
  Clock::time_point moved;  // its accept, or the last byte that went either way since
  std::string request;
  bool answering = false;
  bool stalled = false;  // its answer waits for the peer to read: the last write took nothing
  bool more = false;  // its last step stopped at its share of a round, not at a full socket
  std::string out;  // the answer's head (and an inline body) still to send
  size_t out_at = 0;
  core::fsutil::Fd file;  // the body still to send from this file, from file_at to file_end
  off_t file_at = 0, file_end = 0;
};

// What to send back for a complete request head: a head (with an inline body), and a file's body
// when one is served; for a refused request, the line that says why.
struct Answer {
  Answer(std::string head, std::string refusal = {}) : out(std::move(head)), refused(std::move(refusal)) {}
  std::string out;
  std::string refused;
  core::fsutil::Fd file;
  off_t size = 0;
};

Answer refusal(int code, const char* reason, const char* why) {
  return {status_answer(code, reason), net::refused_request(SERVER_NAME, std::to_string(code), why)};
}

Answer answer_for(const std::string& request, const FileServer::Content& content, int port) {
  const std::string line = request.substr(0, request.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return refusal(400, "Bad Request", "no request line");
  if (!addressed_to_us(request, port)) return refusal(421, "Misdirected Request", "not addressed to it");
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return refusal(405, "Method Not Allowed", "a method other than GET or HEAD");
  if (content.missing) return {status_answer(404, "Not Found")};

  if (!content.root.valid()) {
    if (target.substr(0, target.find_first_of("?#")) != "/") return {status_answer(404, "Not Found")};
    return {head_for("text/html; charset=utf-8", content.page.size()) + (head_only ? "" : content.page)};
  }
  const std::string rel = request_path_to_relative(target);
  off_t size = 0;
  core::fsutil::Fd file = rel.empty() ? core::fsutil::Fd() : open_below(content.root, rel, size);
  if (!file.valid()) return {status_answer(404, "Not Found")};
  Answer a{head_for(core::mime::guess_type(rel).value_or("application/octet-stream"), static_cast<size_t>(size))};
  if (!head_only) {
    a.file = std::move(file);
    a.size = size;
  }
  return a;
}

// Whether a write that took `n` bytes leaves the connection waiting for its peer to read: true
// with the connection marked stalled; a write that took bytes marks it moved.
bool blocked(Connection& c, ssize_t n, Clock::time_point now) {
  if (n > 0) {
    c.stalled = false;
    c.moved = now;
    return false;
  }
  c.stalled = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  return true;
}

// Whether the cap may close `c` for a newcomer: it is still sending its request, or its peer has
// stopped reading its answer (the last write took nothing, and nothing was taken for `stalled_after`).
bool closable(const Connection& c, Clock::time_point now, std::chrono::milliseconds stalled_after) {
  return !c.answering || (c.stalled && now - c.moved >= stalled_after);
}

// Moves the connection on as far as its socket allows, a file's body by about one chunk at most
// (`more` then says it can go on at once). False when it is done with (answered, closed by the
// peer, or failed) and should be closed.
bool step(Connection& c, const FileServer::Content& content, int port, Clock::time_point now,
          net::RefusalLog& refusals) {
  c.more = false;
  if (!c.answering) {
    char buf[4096];
    const ssize_t n = ::recv(c.socket.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    c.moved = now;
    c.request.append(buf, static_cast<size_t>(n));
    if (c.request.find("\r\n\r\n") == std::string::npos) {
      if (c.request.size() <= MAX_REQUEST_HEAD) return true;
      refusals.note(net::refused_request(SERVER_NAME, "unanswered", "a head beyond 16 KiB"));
      return false;
    }
    Answer answer = answer_for(c.request, content, port);
    if (!answer.refused.empty()) refusals.note(answer.refused);
    c.answering = true;
    c.out = std::move(answer.out);
    c.file = std::move(answer.file);
    c.file_end = answer.size;
  }
  while (c.out_at < c.out.size()) {
    const ssize_t n = ::send(c.socket.get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (blocked(c, n, now)) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    c.out_at += static_cast<size_t>(n);
  }
  for (off_t sent = 0; c.file.valid() && c.file_at < c.file_end;) {
    // One chunk a round: a reader that keeps up would otherwise hold the loop for the whole file,
    // and every other connection, and this one's deadline, would wait until it had it all.
    if (sent >= static_cast<off_t>(SEND_CHUNK)) {
      c.more = true;
      return true;
    }
    const off_t from = c.file_at;
    const size_t want = std::min(SEND_CHUNK, static_cast<size_t>(c.file_end - c.file_at));
    const ssize_t n = ::sendfile(c.socket.get(), c.file.get(), &c.file_at, want);
    // 0: the file shrank under us.
    if (blocked(c, n, now)) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    sent += c.file_at - from;
  }
  return false;  // all sent
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Judges accepted connections, one after another on a thread of its own, by whose socket the
// kernel says is at their other end (net::RefusalLog::admits): another user's is closed unanswered,
// ours is handed back to the serving loop.
class FileServer::Judge {
 public:
  explicit Judge(net::RefusalLog& refusals) : refusals_(refusals) {
    judged_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!judged_.valid()) throw core::OSError::from_errno(errno, "file server wake-up");
    thread_ = std::thread([this] { run(); });
  }
  ~Judge() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wanted_.notify_all();
    thread_.join();
  }

  // Readable once a connection has been judged since the last take().
  int judged_fd() const { return judged_.get(); }
  // Whether as many wait to be judged as may.
  bool full() {
    std::lock_guard<std::mutex> lock(mu_);
    return unjudged_.size() >= MAX_UNJUDGED;
  }
  void submit(core::fsutil::Fd socket) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      unjudged_.push_back(std::move(socket));
    }
    wanted_.notify_one();
  }
  // The connections admitted since the last take, oldest first.
  std::vector<core::fsutil::Fd> take() {
    uint64_t n;
    (void)!::read(judged_.get(), &n, sizeof n);
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<core::fsutil::Fd> out(std::make_move_iterator(admitted_.begin()), std::make_move_iterator(admitted_.end()));
    admitted_.clear();
    return out;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wanted_.wait(lock, [this] { return stopping_ || !unjudged_.empty(); });
      if (stopping_) return;
      core::fsutil::Fd socket = std::move(unjudged_.front());
      unjudged_.pop_front();
      lock.unlock();
      const bool ours = refusals_.admits(socket.get(), SERVER_NAME);
      lock.lock();
      if (ours) admitted_.push_back(std::move(socket));  // another user's is closed unanswered
      const uint64_t one = 1;
      (void)!::write(judged_.get(), &one, sizeof one);
    }
  }

  net::RefusalLog& refusals_;
  core::fsutil::Fd judged_;
  std::mutex mu_;
  std::condition_variable wanted_;
  std::deque<core::fsutil::Fd> unjudged_, admitted_;
  bool stopping_ = false;
  std::thread thread_;
};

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

std::unique_ptr<FileServer> FileServer::serve_folder(const std::string& root, Limits limits) {
  auto c = std::make_shared<Content>();
  // The folder itself may be reached through links (an installation moved behind one); below it,
  // nothing is.
  char real[PATH_MAX];
  if (!::realpath(root.c_str(), real)) {
    // A missing bundle does not stop the program: its window opens and shows nothing.
    if (errno != ENOENT && errno != ENOTDIR) throw core::OSError::from_errno(errno, "page folder " + root);
    c->missing = true;
    return std::unique_ptr<FileServer>(new FileServer(std::move(c), limits));
  }
  if (std::string(real) == "/") throw core::OSError(EINVAL, "refusing to serve the root folder");
  c->root.reset(::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!c->root.valid()) throw core::OSError::from_errno(errno, "page folder " + root);
  return std::unique_ptr<FileServer>(new FileServer(std::move(c), limits));
}

std::unique_ptr<FileServer> FileServer::serve_page(const std::string& html, Limits limits) {
  auto c = std::make_shared<Content>();
  c->page = html;
  return std::unique_ptr<FileServer>(new FileServer(std::move(c), limits));
}

FileServer::FileServer(std::shared_ptr<const Content> content, Limits limits)
    : content_(std::move(content)), limits_(std::move(limits)) {
  if (!limits_.refusal_log)
    limits_.refusal_log = [](const std::string& line) { core::diag::write_tagged("file_server", line); };
  refusals_ = std::make_unique<net::RefusalLog>(limits_.refusal_log, std::chrono::minutes(1), limits_.clock);
  judge_ = std::make_unique<Judge>(*refusals_);
  listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_.valid()) throw core::OSError::from_errno(errno, "file server socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_.get(), 128) != 0 ||
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw core::OSError::from_errno(errno, "file server bind");
  port_ = ntohs(addr.sin_port);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw core::OSError::from_errno(errno, "file server wake-up");
  loop_ = std::thread([this] { serve_loop(); });
}

FileServer::~FileServer() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (loop_.joinable()) loop_.join();
  judge_.reset();
  refusals_->flush();
}

std::string FileServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// One thread for every connection: poll for whatever can move, move it, drop what is done or
// past its deadline, hand new connections to the judge, then take those it found to be of this
// user, up to the cap.
void FileServer::serve_loop() {
  std::list<Connection> open;  // oldest first
  Clock::time_point accept_again{};  // on steady_clock: the system's descriptors free up in real time
  std::vector<pollfd> fds;
  const auto clock = [this] { return net::now_by(limits_.clock); };
  constexpr size_t FIRST_CONNECTION = 3;
  for (;;) {
    const Clock::time_point now = clock();
    const Clock::time_point real_now = Clock::now();
    const bool accepting = real_now >= accept_again && !judge_->full();
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listen_.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({judge_->judged_fd(), POLLIN, 0});
    Clock::duration wait = real_now >= accept_again ? Clock::duration::max() : accept_again - real_now;
    for (const auto& c : open) {
      fds.push_back({c.socket.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      wait = std::min(wait, c.more ? Clock::duration{} : std::max(c.deadline - now, Clock::duration{}));
    }
    int timeout = -1;
    if (wait != Clock::duration::max())
      timeout = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), INT_MAX));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
    if (fds[0].revents) break;

    const Clock::time_point after = clock();
    size_t i = FIRST_CONNECTION;
    for (auto it = open.begin(); it != open.end(); ++i) {
      bool keep = after < it->deadline;
      if (keep && (fds[i].revents || it->more)) keep = step(*it, *content_, port_, after, *refusals_);
      it = keep ? std::next(it) : open.erase(it);
    }

    while ((fds[1].revents & POLLIN) && !judge_->full()) {
      core::fsutil::Fd socket(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_again = Clock::now() + ACCEPT_BACKOFF;
        break;  // EAGAIN: none left; anything else: the next round tries again
      }
      judge_->submit(std::move(socket));
    }

    if (!fds[2].revents) continue;
    for (core::fsutil::Fd& socket : judge_->take()) {
      const Clock::time_point taken = clock();
      if (open.size() >= limits_.max_connections) {
        // Make room by closing the connection that has moved least recently among those still
        // sending their request and those whose peer has stopped reading; when every one is being
        // answered and read, the newcomer is the one closed.
        auto oldest = open.end();
        for (auto it = open.begin(); it != open.end(); ++it)
          if (closable(*it, taken, limits_.stalled_after) && (oldest == open.end() || it->moved < oldest->moved))
            oldest = it;
        if (oldest == open.end()) continue;
        open.erase(oldest);
      }
      Connection c;
      c.socket = std::move(socket);
      c.moved = taken;
      c.deadline = c.moved + limits_.deadline;
      open.push_back(std::move(c));
    }
  }
}

}  // namespace platform::toolkit
