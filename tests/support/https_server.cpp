/*
 * Runs an HTTPS server on the loopback address for tests, with certificates issued by a throwaway
 * authority that can be installed as trusted for a scope. An acceptor thread starts one thread per
 * connection, and each connection carries a single request that is parsed, recorded and answered
 * from a route or from the current behaviour. mu_ guards the behaviour, routes, recorded requests,
 * byte counts, connection lists and stopping flag. cv_ is notified when a request is recorded and
 * when the server stops, which ends pauses and stalls early. stop() has to join the threads before
 * the members they use go away.
 */
#include "support/https_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/https_trust.h"
#include "support/test_util.h"

namespace testutil {

namespace {

// Adds the oldest entry of this thread's OpenSSL error queue to the message; with an empty queue
// the text after the colon is empty.
[[noreturn]] void fail(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The value uses OpenSSL's configuration syntax. The context names issuer and subject because
// "hash" is worked out from the subject's key and "keyid" is taken from the issuer's certificate.
// For a self-signed certificate both are the same object.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate: the caller still has to set the issuer name, add the extensions
// and sign, in that order, because the signature covers the rest. The validity runs from an hour
// ago, which tolerates small clock differences, to a day ahead.
X509* new_cert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial within 127 bits.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// SSL_write may take less than it was offered, so this loops from the offset reached. False means
// the connection failed; empty data returns true without a call.
bool write_all(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  if (!impl_->key) fail("CA key");
  impl_->cert = new_cert(impl_->key, common_name);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() needs this identifier on the CA, since the "keyid" extension of a server certificate
  // is copied from it.
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(impl_->cert, impl_->key, EVP_sha256())) fail("CA sign");
  cert_pem_ = to_pem(impl_->cert);
}

TestCa::~TestCa() = default;

// Keeps the directory holding ca.pem, and the context to put back, for as long as the override
// lasts.
struct ScopedTrust::Impl {
  TempDir dir;
  std::shared_ptr<const core::https_trust::TlsContext> previous;
};

ScopedTrust::ScopedTrust(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  const std::string file = impl_->dir / "ca.pem";
  write_file(file, ca.cert_pem());
  impl_->previous = core::https_trust::use_ca_file(file);
}

ScopedTrust::~ScopedTrust() { core::https_trust::use_context(std::move(impl_->previous)); }

TestCert TestCa::issue(const std::vector<std::string>& sans) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("server key");
  X509* cert = new_cert(key, "korrin test server");
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string alt;
  for (const auto& s : sans) alt += (alt.empty() ? "" : ",") + s;
  add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  if (!alt.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, alt.c_str());
  if (!X509_sign(cert, impl_->key, EVP_sha256())) fail("server sign");
  TestCert out{to_pem(cert), to_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

namespace {

std::string store_file(const TestCa& ca, const std::string& dir) {
  write_file(dir + "/system-store.pem", ca.cert_pem());
  return dir + "/system-store.pem";
}

std::string store_dir(const TestCa& ca, const std::string& dir) {
  std::filesystem::create_directories(dir + "/system-store");
  ca.write_hashed(dir + "/system-store");
  return dir + "/system-store";
}

}  // namespace

// The helpers run as arguments, so the store file and directory are written before file_ and dir_
// are built with their paths.
ScopedSystemTrust::ScopedSystemTrust(const TestCa& ca, const std::string& dir)
    : file_("SSL_CERT_FILE", store_file(ca, dir)), dir_("SSL_CERT_DIR", store_dir(ca, dir)) {}

// OpenSSL looks up a certificate directory by subject-name hash, eight hex digits plus a counter.
// The suffix is fixed at .0, so a second CA with the same name would overwrite the first in that
// directory.
void TestCa::write_hashed(const std::string& dir) const {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(impl_->cert));
  write_file(dir + "/" + name, cert_pem_);
}

// Names compare without regard to case, as HTTP requires. With duplicates the first one received
// wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const TestCert& cert, Behaviour behaviour)
    : tls_(std::make_unique<Tls>()), behaviour_(std::move(behaviour)) {
  // Writing to a client that hung up must fail the write, not end the test program (the
  // program itself ignores SIGPIPE too).
  std::signal(SIGPIPE, SIG_IGN);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!x || !k || SSL_CTX_use_certificate(tls_->ctx, x) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, k) != 1)
    fail("server certificate");
  // The context holds its own references by now, so these can be released.
  X509_free(x);
  EVP_PKEY_free(k);

  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel pick a free one; getsockname below reads back which.
  // Listening starts before the constructor returns, so a client may connect at once.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listen_fd_.valid() || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 64) != 0 ||
      ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() { stop(); }

std::string HttpsServer::url(const std::string& target, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + target;
}

// A connection copies the behaviour after its handshake, so a change affects later connections and
// not those already past that point.
void HttpsServer::set_behaviour(const Behaviour& behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = behaviour;
}

Reply Reply::with_body(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::with_status(int status, std::string reason) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

Reply Reply::redirect(int status, const std::string& location) {
  Reply r = with_status(status, status == 301 ? "Moved Permanently" : status == 302 ? "Found" : "Redirect");
  r.headers = {"Location: " + location};
  return r;
}

// Setting a path again replaces its reply. Connections work on their own copy, so one in progress
// keeps the old reply.
void HttpsServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  for (auto& [p, r] : routes_) {
    if (p == path) {
      r = std::move(reply);
      return;
    }
  }
  routes_.emplace_back(path, std::move(reply));
}

// True means the full time passed, false that the server is stopping. The predicate matters
// because record() notifies the same variable, and such a wake-up must not cut the pause short.
bool HttpsServer::pause_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// Sends the head, then the body or file, then the endless or stalling tail if asked for. It
// returns quietly as soon as a write fails or the server stops. The handle is an SSL pointer.
void HttpsServer::send_reply(void* handle, const std::string& path, const Reply& reply) {
  auto* ssl = static_cast<SSL*>(handle);
  std::string body = reply.body;
  if (!reply.body_file.empty()) body.clear();
  std::uint64_t size = reply.body_file.empty() ? body.size() : std::filesystem::file_size(reply.body_file);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  // The declared length can be overridden or left out independently of what is really sent, which
  // lets a test serve a wrong or missing length.
  if (reply.send_length) head += "Content-Length: " + reply.content_length.value_or(std::to_string(size)) + "\r\n";
  for (const auto& h : reply.headers) head += h + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!write_all(ssl, head)) return;

  std::uint64_t sent = 0;
  // Sends `data`, one byte at a time when trickling, pausing once at `pause_after`.
  const bool pausing = reply.pause.count() > 0 || reply.at_pause;
  auto send = [&](std::string_view data) {
    while (!data.empty()) {
      size_t n = data.size();
      if (reply.trickle.count() > 0) n = 1;
      // Cuts the chunk so that sent lands exactly on pause_after. With pause_after 10 and a
      // 25-byte body, 10 bytes go out, the pause happens, then the other 15 follow.
      if (pausing && sent < reply.pause_after) n = std::min<std::uint64_t>(n, reply.pause_after - sent);
      if (!write_all(ssl, std::string(data.substr(0, n)))) return false;
      sent += n;
      count_sent(path, n);
      data.remove_prefix(n);
      if (reply.trickle.count() > 0 && !pause_unless_stopping(reply.trickle)) return false;
      if (pausing && sent == reply.pause_after) {
        if (reply.at_pause) reply.at_pause();
        if (reply.pause.count() > 0 && !pause_unless_stopping(reply.pause)) return false;
      }
    }
    return true;
  };
  if (reply.body_file.empty()) {
    if (!send(body)) return;
  } else {
    std::ifstream in(reply.body_file, std::ios::binary);
    std::vector<char> buf(256 * 1024);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short and sets the stream's fail state, yet its bytes
      // count; testing gcount sends them before the loop ends.
      if (in.gcount() > 0 && !send(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
    }
  }
  // These zeros are not added to the path's byte count. The flag is checked before each chunk, and
  // a write blocked on a slow client is ended by stop() shutting the socket down.
  if (reply.endless) {
    const std::string zeros(64 * 1024, '\0');
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (!write_all(ssl, zeros)) return;
    }
  }
  // Keeps the connection open and silent until the server stops, or a day passes.
  if (reply.stall) pause_unless_stopping(std::chrono::hours(24));
}

void HttpsServer::count_sent(const std::string& path, std::uint64_t n) {
  std::lock_guard lock(mu_);
  for (auto& [p, total] : sent_)
    if (p == path) return void(total += n);
  sent_.emplace_back(path, n);
}

std::uint64_t HttpsServer::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(mu_);
  for (const auto& [p, total] : sent_)
    if (p == path) return total;
  return 0;
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts requests since the server was built, not since this call. False means the timeout came
// first.
bool HttpsServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpsServer::record(RecordedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
}

// Order matters here. The flag and the connection shutdowns wake blocked threads, then the
// acceptor is joined so that no new connection thread can appear, and then the remaining threads
// are collected and joined. A repeated call returns at once.
void HttpsServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // Closed after the acceptor has ended, so accept4 can't run on a descriptor number that was
  // reused.
  listen_fd_.reset();
  {
    std::lock_guard lock(mu_);
    threads.swap(conn_threads_);
  }
  // Joined without the lock, because each connection takes mu_ when it finishes.
  for (auto& t : threads) t.join();
}

void HttpsServer::accept_loop() {
  for (;;) {
    core::fsutil::Fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Held across both the stop check and the registration. A connection is therefore either
    // listed in time for stop() to shut it down, or dropped here and closed by fd.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    conn_fds_.push_back(fd.get());
    conn_threads_.emplace_back([this, fd = std::move(fd)]() mutable { serve(std::move(fd)); });
  }
}

// Handles one connection from handshake to close on its own thread. A failed handshake or a client
// that leaves before the blank line is closed without being recorded.
void HttpsServer::serve(core::fsutil::Fd conn) {
  const int fd = conn.get();
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  auto finish = [&](bool graceful) {
    if (graceful) SSL_shutdown(ssl);
    SSL_free(ssl);
    // Closed under the lock, so stop() never shuts down a number already reused elsewhere.
    std::lock_guard lock(mu_);
    conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
    conn.reset();
  };
  if (SSL_accept(ssl) != 1) return finish(false);
  Behaviour b;
  {
    std::lock_guard lock(mu_);
    b = behaviour_;
  }

  // Request line and headers.
  std::string head;
  std::string pending;
  char buf[256 * 1024];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish(false);
    head.append(buf, static_cast<size_t>(n));
  }
  // A read may run past the headers, so what follows the blank line is kept as the start of the
  // body.
  pending = head.substr(end + 4);
  head.resize(end);
  RecordedRequest req;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The first and last spaces bound the target. In "GET /a?x=1 HTTP/1.1" they are at 3 and 10,
  // which gives the 6 characters "/a?x=1".
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // pos sits on the line break ahead of each header line, so the line begins at pos + 2. Lines
  // without a colon are skipped.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = next;
  }
  std::uint64_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::stoull(*cl);

  std::optional<Reply> reply;
  // Routes match without the query string, so "/a?x=1" finds the route "/a".
  const std::string path = req.target.substr(0, req.target.find('?'));
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, r] : routes_)
      if (p == path) reply = r;
  }
  // A routed request without a body is answered here whatever the behaviour mode. With a body, the
  // route is used below in kNormal mode, once the body has been read.
  if (reply && length == 0) {
    record(req);
    send_reply(ssl, path, *reply);
    return finish(!reply->stall && !reply->endless);
  }

  auto answer = [&](int status, const std::string& reason, const std::string& extra) {
    return write_all(ssl, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n" + extra + "\r\n");
  };
  // The answer goes out before the body is read, and the recorded copy holds none of it. The body
  // is still drained below, because closing a socket with unread data can reset the connection and
  // lose the answer.
  if (b.mode == Behaviour::kAnswerEarly) {
    record(req);
    answer(b.status, b.reason, "");
  } else if (auto expect = req.header("Expect"); expect && lower(*expect) == "100-continue") {
    write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
  }

  // The body: read up to the declared length, or up to the point where the behaviour stops.
  std::uint64_t limit = length;
  if (b.mode == Behaviour::kStall || b.mode == Behaviour::kCloseMidBody)
    limit = std::min(length, b.after_bytes);
  auto take = [&](const char* data, size_t n) {
    // Clips to what is left of the limit, since pending can hold more. With a limit of 10 and 30
    // pending bytes, 10 are taken and the read loop never runs.
    n = static_cast<size_t>(std::min<std::uint64_t>(n, limit - req.body_bytes));
    if (b.keep_bodies) req.body.append(data, n);
    req.body_bytes += n;
  };
  take(pending.data(), pending.size());
  while (req.body_bytes < limit) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, limit - req.body_bytes));
    int n = SSL_read(ssl, buf, static_cast<int>(want));
    // A client that stops early still gets its request recorded, with body_bytes showing how much
    // arrived.
    if (n <= 0) break;
    take(buf, static_cast<size_t>(n));
  }

  // Recorded before the answer goes out, so a client that has its answer finds it recorded.
  switch (b.mode) {
    case Behaviour::kNormal:
      record(req);
      if (reply) {
        send_reply(ssl, path, *reply);
        return finish(!reply->stall && !reply->endless);
      }
      answer(b.status, b.reason, "");
      break;
    case Behaviour::kRedirect:
      record(req);
      answer(307, "Temporary Redirect", "Location: " + b.location + "\r\n");
      break;
    case Behaviour::kStall: {
      record(req);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      // finish() locks mu_ itself, so holding it here would deadlock.
      lock.unlock();
      return finish(false);
    }
    case Behaviour::kCloseMidBody:
      record(req);
      // Closes without the TLS closing alert, so the client sees the connection break off.
      return finish(false);
    // Already recorded and answered before the body was read.
    case Behaviour::kAnswerEarly:
      break;
  }
  finish(true);
}

}  // namespace testutil
