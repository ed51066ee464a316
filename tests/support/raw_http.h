// Raw HTTP over a loopback socket, for tests and benchmarks of our loopback servers: the request's
// bytes go out exactly as written, so a test can send what no client library would.
#pragma once

#include <string>

namespace testutil {

struct RawResponse {
  int status = 0;        // 0 when the server closed without answering
  std::string head;      // status line and headers, without the empty line
  std::string body;
  // The value of header `name` (letter case ignored), or "" when absent.
  std::string header(const std::string& name) const;
};

// A socket connected to 127.0.0.1:`port` (blocking, close-on-exec), or -1.
int connect_loopback(int port);

// Reads everything the server sends until it closes the connection or `timeout` seconds pass.
RawResponse read_response(int fd, double timeout = 5);

// Connects, sends `request` as it is, reads the answer, closes.
RawResponse raw_exchange(int port, const std::string& request, double timeout = 5);

// raw_exchange made by user nobody, from a child process: the status it got, 0 when the server
// closed without answering; -1 when this process is not root and so cannot act as nobody.
int raw_status_as_nobody(int port, const std::string& request, double timeout = 5);

}  // namespace testutil
