/*
 * Computes SHA-256 through OpenSSL's EVP interface, over a string, a file or bytes fed in pieces.
 * Each way makes a context with new_sha256(), feeds it through update() and ends in finish_hex(),
 * which turns the digest into text. Unique pointers hold the contexts, so an exception on the way
 * still frees them.
 */
#include "core/digest.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"

namespace core::digest {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx new_sha256() {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, size_t n) {
  if (EVP_DigestUpdate(ctx, data, n) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw std::runtime_error("SHA-256 final failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High nibble first: byte 0xaf gives "af", and the 32 bytes of a SHA-256 give 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Ctx ctx = new_sha256();
  update(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

std::string sha256_file_hex(const std::string& path) {
  fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw OSError::from_errno(errno, "cannot open " + path);
  Ctx ctx = new_sha256();
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before it delivers data; nothing was hashed, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      throw OSError::from_errno(errno, "cannot read " + path);
    }
    if (n == 0) break;
    update(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  return finish_hex(ctx.get());
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// release() hands ownership to ctx_, whose deleter is another type but frees the context the same
// way.
Sha256::Sha256() : ctx_(new_sha256().release()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { digest::update(ctx_.get(), bytes.data(), bytes.size()); }

// Finalises the context, so neither update() nor a second hex() may follow.
std::string Sha256::hex() { return finish_hex(ctx_.get()); }

}  // namespace core::digest
