// The loopback file server behind a window: it serves the page bundle's folder (or one inline page)
// to the web view over HTTP on 127.0.0.1, with caching disabled and each file's content type from
// the process-wide MIME table. Only files inside the folder are ever served: no "..", no encoded
// "..", no symbolic link that leads out of it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace platform::toolkit {

class FileServer {
 public:
  // Serves the files under `root`; a folder that does not exist answers "Not Found" to everything.
  // Throws core::OSError when the folder cannot be resolved otherwise or the socket cannot be bound.
  static std::unique_ptr<FileServer> serve_folder(const std::string& root);
  // Serves `html` at "/" and nothing else.
  static std::unique_ptr<FileServer> serve_page(const std::string& html);

  ~FileServer();  // stops accepting; requests already being answered finish on their own
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the only origin this server answers as.
  std::string origin() const;

  struct Content;

 private:
  explicit FileServer(std::shared_ptr<const Content> content);
  void accept_loop();

  std::shared_ptr<const Content> content_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// The bundle-relative file that a request target names, or "" when it must be refused: the path is
// percent-decoded once, then refused if it holds a NUL, a backslash or a ".." segment. Exposed for
// tests.
std::string request_path_to_relative(const std::string& target);

}  // namespace platform::toolkit
