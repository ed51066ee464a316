#include "core/storage/s3_upload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/https_client.h"
#include "core/https_trust.h"
#include "core/storage/path_gate.h"
#include "core/cpu_stats.h"
#include "core/text.h"

namespace core::storage::s3_upload {

namespace {

// The file's bytes in one private anonymous mapping on 2 MB boundaries, advised to use huge
// pages: on virtual machines faulting a fresh 40 MB buffer in 4 KB pages costs several times the
// read itself, and the uploads take a fresh buffer for every file.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& o) noexcept { *this = std::move(o); }
  Bytes& operator=(Bytes&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~Bytes() {
    if (p_) ::munmap(p_, cap_);
  }
  const char* data() const { return p_; }
  std::size_t size() const { return size_; }

  // Reads `fd` to its end; `hint` is the expected size.
  void read_all(int fd, std::size_t hint) {
    grow(std::max<std::size_t>(hint + 1, 1 << 16));
    for (;;) {
      if (size_ == cap_) grow(cap_ * 2);
      ssize_t n = ::read(fd, p_ + size_, cap_ - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OSError::from_errno(errno, "read");
      if (n == 0) return;
      size_ += static_cast<std::size_t>(n);
    }
  }

 private:
  static constexpr std::size_t kHuge = 2 << 20;

  void grow(std::size_t want) {
    std::size_t cap = (want + kHuge - 1) / kHuge * kHuge;
    if (p_) {
      void* p = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw OSError::from_errno(errno, "out of memory for the upload");
      p_ = static_cast<char*>(p);
      cap_ = cap;
      return;
    }
    // Map one huge page more than needed and trim, so the buffer starts on a huge-page boundary.
    void* raw = ::mmap(nullptr, cap + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw OSError::from_errno(errno, "out of memory for the upload");
    auto base = reinterpret_cast<std::uintptr_t>(raw);
    auto aligned = (base + kHuge - 1) / kHuge * kHuge;
    if (aligned > base) ::munmap(raw, aligned - base);
    if (std::size_t tail = base + cap + kHuge - (aligned + cap)) ::munmap(reinterpret_cast<void*>(aligned + cap), tail);
    p_ = reinterpret_cast<char*>(aligned);
    cap_ = cap;
    ::madvise(p_, cap_, MADV_HUGEPAGE);  // only advice: 4 KB pages work too
  }

  char* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The request body: the file's bytes in memory, handed to libcurl in the pieces it asks for.
// Every pull tests the cancel flag first.
struct CancellableReader {
  Bytes buf;
  const CancelFlag* cancel = nullptr;
  std::size_t pos = 0;
  std::uint64_t sent = 0;
  bool cancelled = false;
};

size_t read_body(char* out, size_t size, size_t nitems, void* user) {
  auto* r = static_cast<CancellableReader*>(user);
  if (r->cancel->is_set()) {
    r->cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  size_t n = std::min(size * nitems, r->buf.size() - r->pos);
  std::memcpy(out, r->buf.data() + r->pos, n);
  r->pos += n;
  r->sent += n;
  return n;
}

// libcurl calls this about once a second even while the server reads nothing, which is what
// lets a cancel end an upload whose connection has stalled. Once the whole body is on the wire
// the call waits for the answer instead.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* r = static_cast<CancellableReader*>(user);
  if (r->cancel->is_set() && static_cast<std::uint64_t>(ulnow) < r->buf.size()) {
    r->cancelled = true;
    return 1;
  }
  return 0;
}

size_t discard_answer(char*, size_t size, size_t nitems, void*) { return size * nitems; }

// Steps that run before the body exists: open without following a final link, check the type
// through the handle, read everything. Returns nullopt for a non-regular file; throws OSError.
std::optional<Bytes> read_regular_file(const std::string& real_path) {
  fsutil::Fd fd(::open(real_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw OSError::from_errno(errno, text::quoted(real_path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError::from_errno(errno, text::quoted(real_path));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  Bytes data;
  data.read_all(fd.get(), static_cast<std::size_t>(st.st_size));
  fd.close();
  return data;
}

struct CurlHandle {
  CURL* h;
  curl_slist* headers = nullptr;
  CurlHandle() : h(curl_easy_init()) {
    if (!h) throw std::runtime_error("curl_easy_init failed");
  }
  ~CurlHandle() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
  void header(const char* line) {
    curl_slist* next = curl_slist_append(headers, line);
    if (!next) throw std::bad_alloc();
    headers = next;
  }
};

// True when `url` names a user or a password before its host. A presigned URL carries its
// authorisation in the query only; libcurl would send these as a Basic authorisation header.
bool carries_credentials(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();
  bool found = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, 0) == CURLUE_OK) found = true;
      curl_free(value);
    }
  }
  curl_url_cleanup(u);
  return found;
}

// Sends the body; returns the error text of a failed transfer or status, nullopt on 2xx.
// Sets reader.cancelled when the cancel flag stopped it.
std::optional<std::string> send(const std::string& url, CancellableReader& reader,
                                const std::optional<std::string>& proxy) {
  https_trust::init_curl();
  if (carries_credentials(url)) return std::string("the URL carries a user name or password");
  auto tls = https_trust::ssl_context();
  CurlHandle c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string reason_phrase;
  CURL* h = c.h;
  tls->apply(h);
  // Content-Type is ours; libcurl's own Accept and Expect headers are dropped, so the request
  // carries Host, Content-Type and Content-Length only.
  c.header("Content-Type: application/octet-stream");
  c.header("Accept:");
  c.header("Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(reader.buf.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &reader);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &reader);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_answer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, https_client::keep_reason_phrase);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason_phrase);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // The time-out bounds each wait, not the transfer: a slow but steady upload may run longer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, NETWORK_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, NETWORK_TIMEOUT_SECONDS);
  // Routing follows the same settings that the failure text reports; an empty proxy disables
  // libcurl's own reading of other variables. no_proxy still sends bypassed hosts direct.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  CURLcode rc = curl_easy_perform(h);
  if (reader.cancelled) return std::nullopt;
  if (rc != CURLE_OK) return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return std::nullopt;
  return https_client::http_error_text(status, reason_phrase);
}

}  // namespace

json success() {
  json r;
  r["ok"] = true;
  return r;
}

json failure(std::string_view reason) {
  json r;
  r["ok"] = false;
  r["reason"] = std::string(reason);
  return r;
}

std::string failure_reason(std::string_view error, std::uint64_t sent, std::uint64_t size,
                           double seconds, bool via_proxy) {
  // nearbyint rounds half to even under the default rounding mode.
  auto whole = static_cast<long long>(std::nearbyint(seconds));
  std::string out(error);
  out += " (after " + std::to_string(sent) + " of " + std::to_string(size) + " bytes, " +
         std::to_string(whole) + "s";
  if (via_proxy) out += ", via system proxy";
  out += ")";
  return out;
}

json upload_file(const std::string& path, const std::string& presigned_url, const CancelFlag& cancel,
                 double cpu_limit, const std::vector<std::string>& allowed_roots) {
  // The cancel test comes first: a cancelled batch touches nothing, not even the path.
  if (cancel.is_set()) return failure(REASON_CANCELLED);
  auto real = path_gate::safe_external_path(path, allowed_roots, /*regular_file=*/true);
  if (!real) return failure(REASON_NOT_REGULAR);
  return upload_checked_file(*real, presigned_url, cancel, cpu_limit);
}

json upload_checked_file(const std::string& real_path, const std::string& presigned_url,
                         const CancelFlag& cancel, double cpu_limit) {
  while (cpu_stats::cpu_percent(LOAD_SAMPLE_SECONDS) > cpu_limit) {
    // The pause ends early on a cancel: a batch may hold every place the bridge has for calls.
    if (cancel.is_set() || cancel.wait_for(std::chrono::duration<double>(LOAD_PAUSE_SECONDS)))
      return failure(REASON_CANCELLED);
  }
  return send_file(real_path, presigned_url, cancel);
}

json send_file(const std::string& real_path, const std::string& presigned_url, const CancelFlag& cancel) {
  auto start = std::chrono::steady_clock::now();
  CancellableReader reader;
  try {
    std::optional<Bytes> data = read_regular_file(real_path);
    if (!data) return failure(REASON_NOT_REGULAR);
    reader.buf = std::move(*data);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  reader.cancel = &cancel;
  std::optional<std::string> error;
  try {
    error = send(presigned_url, reader, https_client::system_https_proxy());
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (reader.cancelled) return failure(REASON_CANCELLED);
  if (!error) return success();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failure(failure_reason(*error, reader.sent, reader.buf.size(), seconds,
                                https_client::system_https_proxy().has_value()));
}

int cpu_core_count() {
  if (auto physical = cpu_stats::physical_core_count()) return *physical;
  if (auto logical = cpu_stats::logical_core_count()) return *logical;
  return DEFAULT_CORE_COUNT;
}

}  // namespace core::storage::s3_upload
