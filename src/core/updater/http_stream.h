// One HTTPS GET of the update channel whose body is read in pieces, as the fetch and the download
// need it: every wait is bounded by an idle time-out and by a total deadline, and the body is
// read as it arrives. Trust and scheme follow the program's TLS context (https_trust::ssl_context),
// the proxy the uploads' setting; redirects are followed, to https only. Only a User-Agent header
// of our own is sent: no credentials, no cookies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace core::updater {

// An error of the HTTP client, by kind: "HTTPError" (a final status outside 200 to 299, "HTTP
// Error 404: Not Found"), "URLError" (name resolution, connection, TLS, a refused scheme or
// redirect), "TimeoutError" (no byte within the idle time-out), "IncompleteRead" (a body cut
// short of its announced length).
class HttpClientError : public Error {
 public:
  HttpClientError(const char* kind, const std::string& message) : Error(message), kind_(kind) {}
  const char* kind() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

// Seconds on the monotonic clock; deadlines are instants on it.
double monotonic();

class HttpStream {
 public:
  // The slowest the response may arrive: fewer than `min_rate` bytes a second (headers and body,
  // counted from the request's start) over any `window` seconds in which the reader was ready for
  // more ends the wait for them with UpdateError "<text>: <n> bytes in <s> s, below the minimum of
  // <min_rate> bytes/s". A window of 0 sets no minimum. Time in which the reader held the transfer
  // back (its buffer full) never counts against the server.
  struct MinRate {
    double window = 0;
    std::uint64_t min_rate = 0;
    std::string text;
  };

  struct Limits {
    double idle = 60;              // longest wait for the next byte (connecting included)
    double deadline = 0;           // monotonic() instant after which no wait goes on
    std::string deadline_text;     // UpdateError message when the deadline ends a wait
    std::size_t buffer = 1 << 20;  // body bytes held ahead of the reader before the network waits
    MinRate min_rate;
  };

  // Opens the request and waits for the final response's headers. Throws HttpClientError, or
  // UpdateError(limits.deadline_text) when the deadline comes first, or the minimum rate's
  // UpdateError when the headers arrive slower.
  HttpStream(const std::string& url, const std::string& user_agent, Limits limits);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // The final response's header `name` (any letter case), as sent with surrounding blanks removed.
  std::optional<std::string> header(std::string_view name) const;

  // Copies up to `n` body bytes into `out`, waiting until `n` bytes are there or the body has
  // ended; 0 means the body has ended. Throws HttpClientError (a time-out, a body cut short,
  // a broken connection) or UpdateError (the deadline's text, or the minimum rate's).
  std::size_t read(char* out, std::size_t n);

  // Ends the transfer and its thread. Idempotent; the destructor calls it.
  void close();

  class Ring;
  struct Transfer;  // defined in the .cpp; public only for its callbacks

 private:
  // Waits until `ready` holds; `timeout_text` is the TimeoutError's message. Throws as read().
  void wait_until_ready(std::unique_lock<std::mutex>& lock, const char* timeout_text,
                        bool (*ready)(const Transfer&, std::size_t), std::size_t n);
  [[noreturn]] void throw_transfer_error();

  Limits limits_;
  std::unique_ptr<Transfer> t_;
  std::thread worker_;
};

}  // namespace core::updater
