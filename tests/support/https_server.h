// A real HTTPS server on 127.0.0.1 for the upload and update tests and benchmarks, with a test CA
// made at run time. It records what each request carried and can be told to misbehave the ways
// real servers do: answer before the body, stop reading, drop the connection, redirect, refuse;
// and, for the files it serves, announce a wrong length, send too few or too many bytes,
// trickle, pause or never end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsutil.h"
#include "support/test_util.h"

namespace testutil {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate authority (EC P-256) that can issue server certificates.
class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Korrin Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for `sans` ("DNS:localhost", "IP:127.0.0.1"), signed by this CA.
  TestCert issue(const std::vector<std::string>& sans) const;
  // Writes the CA certificate as `<subject hash>.0` into `dir`, the layout of a CA folder.
  void write_hashed(const std::string& dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// Makes the program's HTTPS clients trust only `ca` for the scope (its certificate written to a
// temporary file), and puts the process's previous trust back at the end of the scope.
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestCa& ca);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes `ca` the whole of the system's default trust store for the scope (SSL_CERT_FILE and
// SSL_CERT_DIR, written under `dir`), so a test can show that a client never consults that store.
class ScopedSystemTrust {
 public:
  ScopedSystemTrust(const TestCa& ca, const std::string& dir);

 private:
  ScopedEnv file_;
  ScopedEnv dir_;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;              // empty unless bodies are kept
  std::uint64_t body_bytes = 0;  // bytes of body the server read
  // The value of the first header named `name` (any letter case).
  std::optional<std::string> header(const std::string& name) const;
};

struct Behaviour {
  enum Mode {
    kNormal,        // read the whole body, then answer `status`
    kAnswerEarly,   // answer `status` right after the headers (recorded then), then drain the body
    kStall,         // read `after_bytes` of body, then stop reading until the server stops
    kCloseMidBody,  // read `after_bytes` of body, then drop the connection
    kRedirect,      // read the whole body, then answer 307 with Location `location`
  };
  Mode mode = kNormal;
  int status = 200;
  std::string reason = "OK";
  std::uint64_t after_bytes = 0;
  std::string location;
  bool keep_bodies = true;
};

// The answer to requests for one path (the target without its query): a file of the update
// channel, or one of the ways a file server goes wrong.
struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string body_file;  // when set, the body is this file's bytes, streamed (large artifacts)
  // Content-Length: the body's size, or `content_length` verbatim; with `send_length` false none
  // at all, and the body ends when the connection closes.
  bool send_length = true;
  std::optional<std::string> content_length;
  std::vector<std::string> headers;  // further header lines, e.g. "Location: https://..."
  // Faults, in the order they act:
  std::chrono::milliseconds trickle{0};  // > 0: the body one byte at a time, this far apart
  std::uint64_t pause_after = 0;  // with `pause` or `at_pause`: send this many body bytes, then wait
  std::chrono::milliseconds pause{0};
  // With `pause_after`: run on the server's thread once that many body bytes are sent, before the
  // rest (and before `pause`); the client waits for the rest until it returns.
  std::function<void()> at_pause;
  bool endless = false;  // after the body, zero bytes until the client hangs up
  bool stall = false;    // after the body, send nothing and hold the connection until stop()

  static Reply with_body(std::string body);                           // 200 with `body`
  static Reply with_status(int status, std::string reason);           // an empty answer
  static Reply redirect(int status, const std::string& location);    // "Location: <location>"
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCert& cert, Behaviour behaviour = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><target>".
  std::string url(const std::string& target = "/bucket/object?X-Sig=abc",
                  const std::string& host = "127.0.0.1") const;
  void set_behaviour(const Behaviour& behaviour);
  // Answers requests for `path` with `reply` from now on: at once when they carry no body, else
  // after the whole body was read in place of the normal behaviour's answer (a JSON-RPC call).
  void route(const std::string& path, Reply reply);
  // Requests whose behaviour has taken effect (answered, stalled or dropped), in that order.
  std::vector<RecordedRequest> requests() const;
  // Body bytes sent so far in answers to requests for `path` (a route), counted as they go out: once
  // a client stops reading, its answer counts no more than went out before.
  std::uint64_t body_bytes_sent(const std::string& path) const;
  // Waits until at least `n` requests have been recorded; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Ends every connection and joins every thread. Called by the destructor.
  void stop();

 private:
  void accept_loop();
  void serve(core::fsutil::Fd conn);
  void record(RecordedRequest r);
  void send_reply(void* ssl, const std::string& path, const Reply& reply);
  void count_sent(const std::string& path, std::uint64_t n);
  // Waits `d` unless the server stops first; false when it stops.
  bool pause_unless_stopping(std::chrono::milliseconds d);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  core::fsutil::Fd listen_fd_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  Behaviour behaviour_;
  std::vector<std::pair<std::string, Reply>> routes_;
  std::vector<std::pair<std::string, std::uint64_t>> sent_;  // body bytes sent, by route
  std::vector<RecordedRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::thread acceptor_;
};

}  // namespace testutil
