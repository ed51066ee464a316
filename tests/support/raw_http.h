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
// A socket listening on 127.0.0.1:`port` (0: a port the system picks; close-on-exec), or -1.
int listen_loopback(int port = 0);
// The port the socket `fd` is bound to; 0 when it is bound to none.
int port_of(int fd);
// A loopback port that was free a moment ago: the system picked it, and it was let go again.
int free_port();

// Reads everything the server sends until it closes the connection or `timeout` seconds pass.
RawResponse read_response(int fd, double timeout = 5);

// Connects, sends `request` as it is, reads the answer, closes.
RawResponse raw_exchange(int port, const std::string& request, double timeout = 5);

// raw_exchange made by user nobody, from a child process: the status it got, 0 when the server
// closed without answering; -1 when this process is not root and so cannot act as nobody.
int raw_status_as_nobody(int port, const std::string& request, double timeout = 5);

}  // namespace testutil
