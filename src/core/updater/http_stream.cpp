#include "core/updater/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "core/https_client.h"
#include "core/https_trust.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "core/updater/log.h"

namespace core::updater {
namespace {

using Clock = std::chrono::steady_clock;
using Header = std::pair<std::string, std::string>;

constexpr long MAX_REDIRECTS = 10;
constexpr long RECEIVE_BUFFER = 256 * 1024;  // libcurl's largest single hand-over to us

Clock::time_point at(double monotonic_seconds) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(monotonic_seconds)));
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Body bytes between libcurl and the reader, in one block allocated once: a fresh buffer per
// piece would cost a page fault per 4 KB of artifact.
class HttpStream::Ring {
 public:
  explicit Ring(std::size_t capacity) : buf_(capacity) {}
  std::size_t size() const { return size_; }
  std::size_t room() const { return buf_.size() - size_; }

  // Appends `n` bytes, growing the block only for a piece larger than all its room.
  void push(const char* data, std::size_t n) {
    if (n > room()) grow(size_ + n);
    const std::size_t cap = buf_.size();
    const std::size_t tail = (head_ + size_) % cap;
    const std::size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
  }

  // Moves up to `n` bytes out; returns how many.
  std::size_t pop(char* out, std::size_t n) {
    n = std::min(n, size_);
    const std::size_t cap = buf_.size();
    const std::size_t first = std::min(n, cap - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), n - first);
    head_ = cap == 0 ? 0 : (head_ + n) % cap;
    size_ -= n;
    return n;
  }

 private:
  void grow(std::size_t capacity) {
    std::vector<char> next(capacity);
    const std::size_t n = size_;
    pop(next.data(), n);
    buf_.swap(next);
    head_ = 0;
    size_ = n;
  }

  std::vector<char> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

double monotonic() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The state shared by the reader and the thread that runs libcurl. Everything below `mu` is
// guarded by it.
struct HttpStream::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* request_headers = nullptr;  // must outlive the transfer
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::mutex mu;
  // Each side is woken only when it can go on: the reader once the bytes it waits for are there
  // (or the headers, or the end), the writer once there is room again.
  std::condition_variable readable;
  std::condition_variable writable;
  std::size_t reader_wants = 0;  // body bytes the waiting reader needs; 0 when none waits for body
  bool writer_waiting = false;
  std::size_t cap = 0;  // body bytes held before libcurl is made to wait
  Ring body{0};         // body bytes not yet read
  int status = 0;       // of the header block being received
  std::string reason;
  std::vector<Header> block;
  bool block_has_location = false;
  std::vector<Header> headers;  // of the final response
  bool headers_final = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error_text;
  Clock::time_point last_activity = Clock::now();
  bool abort = false;
  // For the minimum rate (none when `arrivals` is empty): the bytes received so far, headers and
  // body, and samples of that count (when, how many), oldest first, a sixteenth of the window
  // apart at least, so the count at any window's start is known to within one sample.
  std::uint64_t received = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> arrivals;
  Clock::duration sample_step{};

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(request_headers);
  }
};

namespace {

using Transfer = HttpStream::Transfer;

// Counts `n` bytes that arrived `now` for the minimum rate. Under t->mu.
void count_arrival(Transfer* t, size_t n, Clock::time_point now) {
  t->received += n;
  if (!t->arrivals.empty() && now - t->arrivals.back().first >= t->sample_step)
    t->arrivals.emplace_back(now, t->received);
}

// Throws the minimum rate's UpdateError when fewer bytes than it asks arrived over the window that
// ends `now`; otherwise returns when the answer may next change. Under t.mu.
Clock::time_point check_min_rate(Transfer& t, const HttpStream::MinRate& min, Clock::time_point now) {
  auto& arrivals = t.arrivals;
  if (arrivals.empty()) return Clock::time_point::max();
  const auto window = seconds(min.window);
  const auto cutoff = now - window;
  // The newest sample at or before the window's start stands for it (a count no larger than the
  // one at the start, so the server is never judged on less than it sent); older ones are done.
  while (arrivals.size() >= 2 && arrivals[1].first <= cutoff) arrivals.pop_front();
  const auto [start, count] = arrivals.front();
  if (start > cutoff) return start + window;  // no whole window yet
  const std::uint64_t got = t.received - count;
  if (static_cast<double>(got) < static_cast<double>(min.min_rate) * min.window)
    throw UpdateError(min.text + ": " + std::to_string(got) + " bytes in " +
                      numfmt::fixed(std::chrono::duration<double>(now - start).count(), 1) +
                      " s, below the minimum of " + std::to_string(min.min_rate) + " bytes/s");
  return arrivals.size() >= 2 ? arrivals[1].first + window : now + t.sample_step;
}

// Header lines of every response, redirects included; the block of the response that will not
// be followed any further is the final one, and its end opens the body.
size_t on_header(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  try {
    std::string_view line(data, n);
    std::lock_guard lock(t->mu);
    t->last_activity = Clock::now();
    count_arrival(t, n, t->last_activity);
    if (t->headers_final) return n;  // trailers of a chunked body
    if (line.substr(0, 5) == "HTTP/") {
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      std::string_view code = sp1 == std::string_view::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
      t->status = 0;
      for (char c : code) t->status = c >= '0' && c <= '9' ? t->status * 10 + (c - '0') : 0;
      t->reason = sp2 == std::string_view::npos ? "" : std::string(text::strip_ascii(line.substr(sp2 + 1)));
      t->block.clear();
      t->block_has_location = false;
    } else if (text::strip_ascii(line).empty()) {
      bool followed = t->status >= 300 && t->status < 400 && t->block_has_location;
      if (t->status >= 200 && !followed) {
        t->headers = t->block;
        t->headers_final = true;
        t->readable.notify_all();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(text::strip_ascii(line.substr(0, colon)));
      if (text::iequals_ascii(name, "location")) t->block_has_location = true;
      t->block.emplace_back(std::move(name), std::string(text::strip_ascii(line.substr(colon + 1))));
    }
    return n;
  } catch (...) {
    return 0;  // fails the transfer; nothing may unwind through libcurl
  }
}

// Body bytes: queued for the reader, waiting while `cap` bytes are already queued so memory stays
// flat however fast the server sends.
size_t on_body(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  try {
    std::unique_lock lock(t->mu);
    if (!t->headers_final) return n;  // the body of a redirect
    if (t->body.size() >= t->cap) {
      t->writer_waiting = true;
      t->writable.wait(lock, [&] { return t->abort || t->body.size() < t->cap; });
      t->writer_waiting = false;
      // The reader held the transfer back: no window that holds that time is the server's doing.
      if (!t->arrivals.empty()) t->arrivals.assign(1, {Clock::now(), t->received});
    }
    if (t->abort) return 0;
    t->body.push(data, n);
    t->last_activity = Clock::now();
    count_arrival(t, n, t->last_activity);
    if (t->reader_wants > 0 && t->body.size() >= t->reader_wants) t->readable.notify_one();
    return n;
  } catch (...) {
    return 0;
  }
}

void finish(Transfer* t, CURLcode rc, const char* fallback) {
  std::lock_guard lock(t->mu);
  t->done = true;
  t->result = rc;
  t->error_text = t->errbuf[0] ? t->errbuf : fallback;
  t->readable.notify_all();
}

// The transfer thread: drives libcurl until the transfer ends or the reader closes the stream.
void run(Transfer* t) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t->multi, &running);
    if (mc != CURLM_OK) return finish(t, CURLE_RECV_ERROR, curl_multi_strerror(mc));
    if (running == 0) {
      CURLcode rc = CURLE_OK;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(t->multi, &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      return finish(t, rc, curl_easy_strerror(rc));
    }
    {
      std::lock_guard lock(t->mu);
      if (t->abort) break;
    }
    mc = curl_multi_poll(t->multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return finish(t, CURLE_RECV_ERROR, curl_multi_strerror(mc));
    std::lock_guard lock(t->mu);
    if (t->abort) break;
  }
  finish(t, CURLE_ABORTED_BY_CALLBACK, "closed");
}

void set(CURL* h, CURLoption opt, long value) { curl_easy_setopt(h, opt, value); }

}  // namespace

HttpStream::HttpStream(const std::string& url, const std::string& user_agent, Limits limits)
    : limits_(std::move(limits)), t_(std::make_unique<Transfer>()) {
  auto tls = https_trust::ssl_context();
  t_->cap = std::max<std::size_t>(limits_.buffer, 1);
  t_->body = Ring(t_->cap + RECEIVE_BUFFER);
  if (limits_.min_rate.window > 0) {
    t_->sample_step = seconds(limits_.min_rate.window / 16);
    t_->arrivals.emplace_back(Clock::now(), 0);
  }
  t_->easy = curl_easy_init();
  t_->multi = curl_multi_init();
  if (!t_->easy || !t_->multi) throw std::runtime_error("libcurl could not be initialised");
  CURL* h = t_->easy;
  tls->apply(h);
  // The channel's files may sit behind a redirect; apply() lets it lead to https only.
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // No credential ever leaves: a user name or password in the URL, or in a redirect's, is refused
  // rather than sent as an authorisation header.
  set(h, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_HTTPGET, 1L);
  // libcurl sends Host, then this User-Agent; its own "Accept: */*" is dropped.
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  t_->request_headers = curl_slist_append(nullptr, "Accept:");
  if (!t_->request_headers) throw std::bad_alloc();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t_->request_headers);
  set(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(limits_.idle * 1000)));
  auto proxy = https_client::system_https_proxy();
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // A proxy's answer to CONNECT must not pass for the server's response headers.
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t_.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t_.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t_->errbuf);
  curl_multi_add_handle(t_->multi, h);

  worker_ = std::thread(run, t_.get());
  try {
    std::unique_lock lock(t_->mu);
    wait_until_ready(
        lock, "timed out waiting for the response",
        [](const Transfer& t, std::size_t) { return t.headers_final || t.done; }, 0);
    if (!t_->headers_final) {
      lock.unlock();
      throw_transfer_error();
    }
    if (t_->status < 200 || t_->status > 299)
      throw HttpClientError("HTTPError", https_client::http_error_text(t_->status, t_->reason));
  } catch (...) {
    close();
    throw;
  }
}

HttpStream::~HttpStream() { close(); }

std::optional<std::string> HttpStream::header(std::string_view name) const {
  std::lock_guard lock(t_->mu);
  for (const auto& [k, v] : t_->headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

void HttpStream::wait_until_ready(std::unique_lock<std::mutex>& lock, const char* timeout_text,
                                  bool (*ready)(const Transfer&, std::size_t), std::size_t n) {
  const auto since = Clock::now();
  const auto deadline = at(limits_.deadline);
  for (;;) {
    if (ready(*t_, n)) return;
    const auto idle_end = std::max(t_->last_activity, since) + seconds(limits_.idle);
    const auto end = std::min(deadline, idle_end);
    const auto now = Clock::now();
    if (now >= end) {
      if (deadline <= idle_end) throw UpdateError(limits_.deadline_text);
      throw HttpClientError("TimeoutError", timeout_text);
    }
    const auto wake = std::min(end, check_min_rate(*t_, limits_.min_rate, now));
    t_->reader_wants = n;
    t_->readable.wait_until(lock, wake);
    t_->reader_wants = 0;
  }
}

std::size_t HttpStream::read(char* out, std::size_t n) {
  std::unique_lock lock(t_->mu);
  wait_until_ready(
      lock, "the read operation timed out",
      [](const Transfer& t, std::size_t want) { return t.body.size() >= want || t.done; }, n);
  const std::size_t copied = t_->body.pop(out, n);
  if (t_->writer_waiting && t_->body.size() < t_->cap) t_->writable.notify_one();
  if (copied == 0 && t_->done && t_->result != CURLE_OK) {
    lock.unlock();
    throw_transfer_error();
  }
  return copied;
}

void HttpStream::throw_transfer_error() {
  CURLcode rc;
  std::string text;
  {
    std::lock_guard lock(t_->mu);
    rc = t_->result;
    text = t_->error_text;
  }
  const char* kind = rc == CURLE_OPERATION_TIMEDOUT ? "TimeoutError"
                     : rc == CURLE_PARTIAL_FILE     ? "IncompleteRead"
                                                    : "URLError";
  throw HttpClientError(kind, text);
}

void HttpStream::close() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(t_->mu);
    t_->abort = true;
  }
  t_->writable.notify_all();
  curl_multi_wakeup(t_->multi);
  worker_.join();
}

}  // namespace core::updater
