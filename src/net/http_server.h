// The loopback HTTP/1.x server of the callback relay, the Google sign-in landing page and the wallet
// pages. Those fix which check answers which status before any body byte is read, so handlers see
// the parsed head and read the body themselves.
//
// It binds 127.0.0.1 only, takes one request per connection and serves only this user: a
// connection whose other end the kernel says is not a socket of the program's own user is closed
// unanswered before it takes a place (core::socket_owner). Every connection is served by a
// thread of its own (at most `max_connections` at once) and has a deadline for its request head
// and one from its accept to its last request byte, so an idle or slow client never holds up
// another request, the caller or stop(). At the cap, a new connection closes the oldest one that
// is not in its handler (still sending its head, or done and being closed), has no bytes waiting
// to be read and was accepted a moment ago at least; only when there is none does it wait. So
// connections that send nothing, however many, cannot keep a request out, and a request is never
// dropped for one that came after it, be it already in or still on its way from a client that has
// just connected. Threads wait for connections before they come, so no request waits
// for a thread to be made. Handlers may run side by side and must guard what they share. Plain
// POSIX and the kernel's socket tables: nothing else of the system is needed, so the fuzz build
// can use the parser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "net/http_request.h"
#include "net/refusal_log.h"

namespace net {

// One connection's request, as a handler sees it, and the one answer written to it.
class Exchange {
 public:
  const Request& request() const { return request_; }
  // The server's own port (what a correct Host header names).
  int port() const { return port_; }

  // Reads up to `n` body bytes; fewer when the peer ends its side first, the deadline passes or the
  // server stops. Never throws except on memory exhaustion.
  std::string read_body(std::size_t n);

  // Writes the status line, `headers`, "Content-Length" (unless a header gives it or the status
  // carries no body), "Connection: close", the empty line and `body`. Only the first call writes;
  // later ones return false. False also when the peer did not take it within the deadline.
  bool reply(int status, const std::vector<Header>& headers = {}, std::string_view body = {});
  bool replied() const { return replied_; }

  // Reports a refused request through the server's refusal log (ServerOptions::refusal_log), which
  // writes at most one line per interval. Answers nothing: the handler still replies.
  void note_refusal(const std::string& line);
  // Notes "<server name> refused a request (<status>): <why>" and replies `status` with `headers`
  // and no body.
  void refuse(int status, std::string_view why, const std::vector<Header>& headers = {});

 private:
  friend class Server;
  Exchange(int fd, int wake_fd, int port, std::chrono::steady_clock::time_point deadline,
           std::chrono::milliseconds write_limit, RefusalLog* refusals, const std::string* name)
      : fd_(fd),
        wake_fd_(wake_fd),
        port_(port),
        deadline_(deadline),
        write_limit_(write_limit),
        refusals_(refusals),
        name_(name) {}

  int fd_;
  int wake_fd_;
  int port_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds write_limit_;
  RefusalLog* refusals_;
  const std::string* name_;  // the server's ServerOptions::name
  Request request_;
  std::string pending_;  // bytes read past the head: the start of the body
  bool replied_ = false;
};

using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  int port = 0;                // 0: the system picks a free port
  bool reuse_address = true;   // SO_REUSEADDR: bind again while an old connection lingers
  std::size_t max_connections = 128;
  // From a connection's accept to the end of its request head (at most `deadline`): a connection
  // that has sent no complete head by then is closed unanswered.
  std::chrono::milliseconds head_deadline{1000};
  // From a connection's accept to the last byte of its request; also the limit of each answer's
  // write. A request not read by then is dropped unanswered.
  std::chrono::milliseconds deadline{5000};
  // At the cap, a connection younger than this is not closed for a newcomer: a client sends its
  // request right after connecting, but a busy machine may put it off for a moment.
  std::chrono::milliseconds close_grace{100};
  // What `close_grace` and `refusal_log_interval` are measured with (steady_clock when empty);
  // tests hand in a clock of their own. The deadlines always run on steady_clock.
  ClockSource clock;
  // By method, exact ("POST"); any other method is answered 501. A handler that throws has its
  // connection closed without an answer (if none was written) and a line on standard error.
  std::map<std::string, Handler> handlers;
  // Where the refusals that handlers note, and the connections of other users closed, are
  // written; none when empty. One line per `refusal_log_interval` at most: a refusal while a line
  // was written less than that long ago is only counted, and the next line (or stop(), when some
  // are left uncounted in a line) says how many were refused since the line before. A flood of
  // refused requests cannot fill the log. Where the kernel's socket tables cannot be read, the
  // first server of the process to find that writes core::socket_owner::UNREADABLE_NOTE here and
  // serves every connection.
  std::function<void(const std::string&)> refusal_log;
  std::chrono::milliseconds refusal_log_interval{60000};
  // Names the server in the line of a connection closed for its user ("callback relay").
  std::string name = "loopback server";
};

class Server {
 public:
  // Binds 127.0.0.1 and listens; serves nothing until start(). Throws std::system_error with the
  // errno of the failed socket, bind or listen call.
  explicit Server(ServerOptions options);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the serving thread. Throws std::system_error when no thread can be made. Once.
  void start();
  // Stops accepting, ends every open connection, waits for every thread of the server, writes the
  // refusals not yet counted in a line, and closes the listening socket. Idempotent and safe from
  // any thread but a handler's. Never throws.
  void stop() noexcept;

  int port() const { return port_; }
  // "127.0.0.1:<port>": the only Host header value that names this server.
  std::string host() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  // A connection being served, in the order they were taken.
  struct Open {
    int fd;
    std::chrono::steady_clock::time_point since;  // accepted
    bool closable = true;  // not in its handler: the cap may close it for a newcomer
    bool closed = false;   // closed for a newcomer; its worker is ending it
  };
  using OpenList = std::list<Open>;

  void spawn_worker();  // mu_ held
  void worker_loop(std::list<Worker>::iterator self);
  int accept_one();     // the next connection, or -1 once stopping
  // A place among the open connections for `fd`, closing the oldest closable one at the cap;
  // nullopt once stopping.
  std::optional<OpenList::iterator> admit(int fd);
  void set_closable(OpenList::iterator slot, bool closable);
  bool enter_handler(OpenList::iterator slot);  // false when it was closed for a newcomer
  void leave(OpenList::iterator slot);
  void serve_connection(OpenList::iterator slot);
  void serve_request(OpenList::iterator slot, Exchange& ex, std::chrono::steady_clock::time_point head_deadline);

  ServerOptions options_;
  core::fsutil::Fd listen_fd_;
  core::fsutil::Fd wake_read_;  // readable once stop() has begun: wakes every poll of the server
  core::fsutil::Fd wake_write_;
  int port_ = 0;
  std::unique_ptr<RefusalLog> refusals_;
  std::mutex mu_;  // guards everything below but stop_mu_
  std::condition_variable place_;  // an open connection ended or became closable, or stopping
  std::list<Worker> workers_;
  OpenList open_;
  std::size_t closing_ = 0;  // open connections closed for newcomers, not yet ended
  std::size_t waiting_ = 0;  // workers waiting for a connection
  std::size_t alive_ = 0;    // workers not yet done
  bool started_ = false;
  bool stopping_ = false;
  std::mutex stop_mu_;  // one stop() at a time; a second caller returns once all is closed
  bool stopped_ = false;
};

}  // namespace net
