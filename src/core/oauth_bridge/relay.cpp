// The callback relay: the running instance serves a loopback endpoint, named in the port file, to
// which a second process of the program (started by the system with a callback URL) posts that
// URL. Only a connection from a socket of this user that also brings the relay's token (readable
// by this user alone) is listened to, and a forwarder sends only over a connection whose other end
// is a socket of this user.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/oauth_bridge.h"
#include "core/paths.h"
#include "core/socket_owner.h"
#include "core/text.h"
#include "net/http_server.h"

namespace core::oauth_bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t TOKEN_BYTES = 32;
constexpr std::size_t MAX_TOKEN_TEXT = 256;
// A connection to the relay is made in microseconds unless its queue is full and the handshake was
// dropped; a new try then comes sooner than the system's own retransmission (1 s).
constexpr long CONNECT_TRY_MS = 200;
// The port and token files hold a few dozen characters; a larger file is not one we wrote.
constexpr std::size_t MAX_RELAY_FILE_BYTES = 4096;

// A success status that did not come: the relay (or whatever listens there now) said no.
class HTTPError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "HTTPError"; }
};

std::mutex g_relay_mu;
std::unique_ptr<net::Server> g_relay;
std::string g_relay_token;  // the token the running relay wrote

std::string random_token() {
  unsigned char bytes[TOKEN_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw OSError(EIO, "no random bytes for the relay token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool same_token(const std::string& sent, const std::string& expected) {
  return sent.size() == expected.size() && CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

// The relay's POST, its checks in the order that decides the status; nothing is routed on refusal.
void relay_post(net::Exchange& ex, const std::string& token) {
  const net::Request& rq = ex.request();
  const std::string* host = rq.header("Host");
  const std::string* sent = rq.header(TOKEN_HEADER);
  if (!host || *host != "127.0.0.1:" + std::to_string(ex.port()) || rq.header("Origin") || !sent ||
      !same_token(*sent, token))
    return ex.refuse(404, "wrong host, origin or token");
  const std::string* length_text = rq.header("Content-Length");
  std::optional<long long> length = length_text ? net::parse_content_length(*length_text) : 0;
  if (!length) return ex.refuse(400, "Content-Length is not a whole number");
  if (*length < 1 || *length > static_cast<long long>(RELAY_MAX_BODY))
    return ex.refuse(413, "Content-Length out of range");
  std::string body = ex.read_body(static_cast<std::size_t>(*length));
  // A cut-off URL is never routed: it could be a different, shorter URL.
  if (body.size() < static_cast<std::size_t>(*length)) return ex.refuse(400, "body shorter than its Content-Length");
  dispatch_callback_url(text::decode_utf8_replace(body));
  ex.reply(204);
}

int parse_port(const std::string& file_text) {
  std::string_view s = text::strip(file_text);
  long port = 0;
  bool digits = !s.empty() && s.size() <= 5;
  for (char c : s) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) port = port * 10 + (c - '0');
  }
  if (!digits || port < 1 || port > 65535)
    throw ValueError("relay port file holds no port number: " + text::quoted(s.substr(0, 32)));
  return static_cast<int>(port);
}

std::string read_token() {
  std::string token(text::strip(fsutil::read_regular_file(callback_token_file(), MAX_RELAY_FILE_BYTES)));
  bool ok = !token.empty() && token.size() <= MAX_TOKEN_TEXT;
  for (char c : token) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (!ok) throw ValueError("relay token file holds no token");
  return token;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// What was found at the other end of a connection to the relay's port, before anything was sent.
enum class Reached { ours, another_user, closed, not_taken, unknown };

// Whether the other end of `fd` has closed or reset the connection.
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

// Whose socket the connection `fd` reached, told by the kernel of the very socket at its other
// end (a check of the port's listener before connecting would leave a gap in which another user's
// listener can take the port). A connection still in the listener's queue is waited for until it
// is accepted, or until `deadline`: the kernel names no user of its own for a socket that no file
// holds yet. Older kernels (Debian 12's 6.1) report root for it, newer ones the listener's user,
// so neither answer is trusted; once accepted it is the user of the socket's file on both, and the
// relay accepts at once. Waited for in short steps: no event says that a peer accepted.
Reached reached_end(int fd, Clock::time_point deadline) {
  std::chrono::milliseconds step{1};
  for (;;) {
    const socket_owner::Peer peer = socket_owner::peer_socket(fd);
    if (peer.found == socket_owner::Peer::Found::unknown) return Reached::unknown;
    if (peer.found == socket_owner::Peer::Found::yes && peer.inode != 0)
      return peer.uid == ::geteuid() ? Reached::ours : Reached::another_user;
    if (hung_up(fd)) return Reached::closed;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Reached::not_taken;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

struct CurlRequest {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  int fd = -1;  // the connection's socket, once made
  Clock::time_point deadline;
  Reached reached = Reached::unknown;
  ~CurlRequest() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) throw std::bad_alloc();
    headers = next;
  }
};

int keep_socket(void* request, curl_socket_t fd, curlsocktype) {
  static_cast<CurlRequest*>(request)->fd = fd;
  return CURL_SOCKOPT_OK;
}

// Called once connected and before the first byte goes out: only a socket of this user hears it.
int check_reached(void* request, char*, char*, int, int) {
  auto& r = *static_cast<CurlRequest*>(request);
  r.reached = reached_end(r.fd, r.deadline);
  if (r.reached == Reached::unknown && socket_owner::first_unreadable_note()) log(socket_owner::UNREADABLE_NOTE);
  return r.reached == Reached::ours || r.reached == Reached::unknown ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// The other end of the connection was another user's socket: nothing was sent.
class AnotherUsersSocket : public std::exception {};

// One POST of `url` to the relay on `port`, given until `deadline`; throws OSError for a transport
// failure, HTTPError for an answer other than 2xx and AnotherUsersSocket when the connection
// reached a socket of another user. `retry` is set for the failures that a new connection may
// mend: none made in time (the relay's queue was full), or one closed before any answer (closed
// for another while the relay was full).
void post_to_relay(int port, const std::string& token, const std::string& url, Clock::time_point deadline,
                   bool& retry) {
  CurlRequest c;
  if (!c.h) throw OSError(ENOMEM, "cannot make an HTTP client");
  c.deadline = deadline;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const long ms = left < 1 ? 1 : left > LONG_MAX / 2 ? LONG_MAX / 2 : static_cast<long>(left);
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.add(std::string(TOKEN_HEADER) + ": " + token);
  c.add("Content-Type:");  // the relay reads the body as the URL itself
  c.add("Accept:");
  c.add("Expect:");
  curl_easy_setopt(c.h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  // Loopback to our own relay never goes through a proxy, whatever the environment says.
  curl_easy_setopt(c.h, CURLOPT_PROXY, "");
  curl_easy_setopt(c.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.h, CURLOPT_POST, 1L);
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, url.data());
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(url.size()));
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, ms < CONNECT_TRY_MS ? ms : CONNECT_TRY_MS);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c.h, CURLOPT_SOCKOPTFUNCTION, keep_socket);
  curl_easy_setopt(c.h, CURLOPT_SOCKOPTDATA, &c);
  curl_easy_setopt(c.h, CURLOPT_PREREQFUNCTION, check_reached);
  curl_easy_setopt(c.h, CURLOPT_PREREQDATA, &c);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c.h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (c.reached == Reached::another_user) throw AnotherUsersSocket();
    retry = c.reached == Reached::closed;
    throw OSError(c.reached == Reached::closed ? ECONNRESET : ETIMEDOUT,
                  c.reached == Reached::closed ? "the connection was closed before it was accepted"
                                               : "the connection was not accepted within the time-out");
  }
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_off_t connected = 0;
    curl_easy_getinfo(c.h, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(c.h, CURLINFO_CONNECT_TIME_T, &connected);
    retry = (rc == CURLE_OPERATION_TIMEDOUT && connected == 0) || rc == CURLE_GOT_NOTHING ||
            rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;
    throw OSError(static_cast<int>(os_errno), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw HTTPError("HTTP Error " + std::to_string(status) + ": " + net::reason_phrase(static_cast<int>(status)));
}

// Removes `path` when it still holds `expected`: a newer relay's file stays, and so does anything
// else at that name (a link is not followed, a FIFO not waited on).
void remove_if_holding(const std::string& path, const std::string& expected) {
  try {
    if (text::strip(fsutil::read_regular_file(path, MAX_RELAY_FILE_BYTES)) == expected) ::unlink(path.c_str());
  } catch (const std::exception&) {
    // Gone already, or unreadable: nothing of ours to remove.
  }
}

}  // namespace

std::string callback_port_file() {
  return paths::data_file(PORT_FILE_NAME);
}

std::string callback_token_file() { return fsutil::join(fsutil::dirname(callback_port_file()), TOKEN_FILE_NAME); }

void start_callback_relay() {
  stop_callback_relay();
  const std::string port_file = callback_port_file();
  const std::string token = random_token();
  net::ServerOptions options;
  options.handlers["POST"] = [token](net::Exchange& ex) { relay_post(ex, token); };
  options.name = "callback relay";
  options.refusal_log = [](const std::string& line) { log(line); };
  auto server = std::make_unique<net::Server>(std::move(options));
  // The token first: a forwarder that reads the new port must find the new token.
  fsutil::write_file_atomic(callback_token_file(), token, 0600);
  fsutil::write_file_atomic(port_file, std::to_string(server->port()), 0600);
  server->start();
  const int port = server->port();
  {
    std::lock_guard<std::mutex> lock(g_relay_mu);
    g_relay = std::move(server);
    g_relay_token = token;
  }
  log("callback relay listening on 127.0.0.1:" + std::to_string(port));
}

void stop_callback_relay() {
  std::unique_ptr<net::Server> server;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(g_relay_mu);
    server = std::move(g_relay);
    token.swap(g_relay_token);
  }
  if (!server) return;
  // The files first: from now on no forwarder is sent to a port that may soon be another's.
  try {
    remove_if_holding(callback_port_file(), std::to_string(server->port()));
    remove_if_holding(callback_token_file(), token);
  } catch (const std::exception&) {
    // No data folder to find them in: nothing to remove.
  }
  // Destroying it stops it, outside the lock so a relay request in flight is never waited on
  // while holding it.
}

int callback_relay_port() {
  std::lock_guard<std::mutex> lock(g_relay_mu);
  return g_relay ? g_relay->port() : 0;
}

bool forward_callback_url(const std::string& url, double timeout) {
  int port;
  try {
    port = parse_port(fsutil::read_regular_file(callback_port_file(), MAX_RELAY_FILE_BYTES));
  } catch (const std::exception& e) {
    log("forward failed, no relay port file: " + repr(e));
    return false;
  }
  try {
    const std::string token = read_token();
    const double seconds = timeout > 0.001 ? std::fmin(timeout, 1e9) : 0.001;  // NaN too: at once
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      bool retry = false;
      try {
        post_to_relay(port, token, url, deadline, retry);
        return true;
      } catch (const AnotherUsersSocket&) {
        log("the callback relay's port is held by another user \xE2\x80\x94 not forwarding");
        return false;
      } catch (const OSError&) {
        if (!retry || Clock::now() >= deadline) throw;
      }
    }
  } catch (const std::exception& e) {
    log("forward to relay port " + std::to_string(port) + " failed: " + repr(e));
    return false;
  }
}

}  // namespace core::oauth_bridge
