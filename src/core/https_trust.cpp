#include "core/https_trust.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"

namespace core::https_trust {

namespace {

// A bundle we cannot trust anything with is an error. Reading stops at the first certificate (a
// bundle whose first entry cannot be read was never read further): decoding all of them would
// cost every start-up far more than the answer is worth, and libcurl reads the file for itself.
void require_a_certificate(const std::string& pem, const std::string& where) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw std::bad_alloc();
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) throw ValueError("no CA certificate in " + text::quoted(where));
  X509_free(cert);
}

std::mutex g_context_mutex;
std::shared_ptr<const TlsContext> g_context;

}  // namespace

TlsContext::TlsContext(std::string ca_file) : ca_file_(std::move(ca_file)) {
  require_a_certificate(fsutil::read_file(ca_file_), ca_file_);
}

void TlsContext::apply(CURL* curl) const {
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl also speaks file:, ftp: and more; a URL from the page must never reach those.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string shipped_bundle_path() {
  if (auto path = paths::find_packaged(CA_BUNDLE_NAME)) return *path;
  throw OSError(ENOENT, std::string("CA bundle ") + CA_BUNDLE_NAME + " not found beside the program");
}

std::shared_ptr<const TlsContext> shipped_context() {
  init_curl();
  static std::mutex mu;
  static std::shared_ptr<const TlsContext> shipped;
  std::lock_guard lock(mu);
  if (!shipped) shipped = std::make_shared<const TlsContext>(shipped_bundle_path());
  return shipped;
}

std::shared_ptr<const TlsContext> ssl_context() {
  std::lock_guard lock(g_context_mutex);
  if (!g_context) g_context = shipped_context();
  return g_context;
}

std::shared_ptr<const TlsContext> use_ca_file(const std::string& ca_file) {
  auto next = std::make_shared<const TlsContext>(ca_file);
  std::lock_guard lock(g_context_mutex);
  return std::exchange(g_context, std::move(next));
}

void use_context(std::shared_ptr<const TlsContext> context) {
  std::lock_guard lock(g_context_mutex);
  g_context = std::move(context);
}

}  // namespace core::https_trust
