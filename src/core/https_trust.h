// The program's HTTPS trust: the CA bundle shipped beside the program and the TLS context made
// from it, which every HTTPS client of the program (the uploads, the update channel, the wallet
// broadcasts) applies to its libcurl handles. Start-up loads it before anything else, so a missing
// or unreadable bundle ends the program before any window opens.
#pragma once

#include <memory>
#include <string>

#include <curl/curl.h>

namespace core::https_trust {

inline constexpr const char* CA_BUNDLE_NAME = "cacert.pem";  // beside the program

// The trust of every HTTPS request: only the certificates of one PEM bundle file, the system
// store never consulted. Made once and never changed; shared read-only by concurrent requests.
class TlsContext {
 public:
  // Loads and checks `ca_file`. Throws core::OSError when it cannot be read and
  // core::ValueError when it holds no certificate.
  explicit TlsContext(std::string ca_file);
  const std::string& ca_file() const { return ca_file_; }
  // Makes `curl` verify peer and host name against the bundle only, speak https only and
  // follow no redirect. Never throws.
  void apply(CURL* curl) const;

 private:
  std::string ca_file_;
};

// Initialises libcurl for the process, once; later calls do nothing. Any thread.
void init_curl();

// The path of CA_BUNDLE_NAME in the first packaged folder that holds it. Throws core::OSError when
// none does.
std::string shipped_bundle_path();

// The context of CA_BUNDLE_NAME in the first packaged folder that holds it, whatever the uploads
// use now: loaded once per process and shared by every caller (a failure is not kept, so every
// later call tries again and throws as TlsContext does). Initialises libcurl for the process.
// Safe from any thread.
std::shared_ptr<const TlsContext> shipped_context();

// The process's TLS context, the uploads' and the update channel's: shipped_context() unless
// replaced. Start-up calls this before anything else so that a missing or unreadable bundle ends
// the program with status 1 before any window opens: it throws core::OSError or core::ValueError
// then (and again on every later call). The first call also initialises libcurl for the process,
// which start-up thereby does while it is still single-threaded. Safe from any thread.
std::shared_ptr<const TlsContext> ssl_context();

// Replaces the trust anchors with `ca_file` (tests point uploads at their own CA) and returns the
// context it replaced (null when none was made yet), for use_context to put back. Call before any
// request is made. Throws as TlsContext does; the old context stays on failure.
std::shared_ptr<const TlsContext> use_ca_file(const std::string& ca_file);

// Makes `context` the process's context again; null means shipped_context() on next use.
void use_context(std::shared_ptr<const TlsContext> context);

}  // namespace core::https_trust
