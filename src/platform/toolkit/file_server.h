// The loopback file server behind a window: it serves the page bundle's folder (or one inline page)
// to the web view over HTTP on 127.0.0.1, with caching disabled and each file's content type from
// the process-wide MIME table. It serves only connections whose other end the kernel says is a
// socket of the program's own user (core::socket_owner) and answers only requests addressed to
// itself (Host 127.0.0.1:<port> or localhost:<port>), serves only regular files inside the folder,
// opened from the folder down without following any link ("..", encoded "..", a link swapped in
// while the request is served), and one thread serves every connection, each with a deadline for
// the whole request and a cap on how many are open, so slow or many clients cannot stop it. Whose
// a new connection is, is asked on a thread of its own: where the kernel has no socket
// diagnostics, reading its tables takes milliseconds, and transfers under way never wait on it.
// Refusals are logged at most once a minute, with their count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/fsutil.h"
#include "net/refusal_log.h"

namespace platform::toolkit {

struct FileServerLimits {
  // Connections open at once. When a new one arrives at the cap, one that has not yet sent its
  // whole request (the web view sends each request at once), or whose peer has stopped reading its
  // answer (nothing taken for `stalled_after`), is closed for it: of those, the one whose last
  // byte moved longest ago. An answer that moves is never closed: when every connection is one,
  // the newcomer is.
  std::size_t max_connections = 64;
  // From a connection's accept to the last byte of its answer, however it trickles.
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds stalled_after{2000};
  // Where refused requests and connections are written, one line a minute at most with their
  // count; the diagnostic log ("[file_server] ...") when empty.
  std::function<void(const std::string&)> refusal_log;
  // What the deadline, `stalled_after` and the minute of the refusal log are measured with:
  // steady_clock when empty; tests hand in a clock of their own.
  net::ClockSource clock;
};

class FileServer {
 public:
  using Limits = FileServerLimits;

  // Serves the files under `root`; a folder that does not exist answers "Not Found" to everything.
  // Throws core::OSError when the folder cannot be opened otherwise or the socket cannot be bound.
  static std::unique_ptr<FileServer> serve_folder(const std::string& root, Limits limits = {});
  // Serves `html` at "/" and nothing else.
  static std::unique_ptr<FileServer> serve_page(const std::string& html, Limits limits = {});

  ~FileServer();  // stops serving and closes every connection
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the only origin this server answers as.
  std::string origin() const;

  struct Content;

 private:
  FileServer(std::shared_ptr<const Content> content, Limits limits);
  void serve_loop();

  class Judge;

  std::shared_ptr<const Content> content_;
  Limits limits_;
  std::unique_ptr<net::RefusalLog> refusals_;
  std::unique_ptr<Judge> judge_;  // whom accepted connections belong to, decided beside the loop
  core::fsutil::Fd listen_;
  core::fsutil::Fd wake_;  // written once to stop the loop
  int port_ = 0;
  std::thread loop_;
};

// The bundle-relative file that a request target names, or "" when it must be refused: the path is
// percent-decoded once, then refused if it holds a NUL, a backslash or a ".." segment. Exposed for
// tests.
std::string request_path_to_relative(const std::string& target);

}  // namespace platform::toolkit
