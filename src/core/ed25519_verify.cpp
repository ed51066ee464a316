#include "core/ed25519_verify.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace core::ed25519_verify {
namespace {

// The field prime p = 2^255 - 19 as 32 little-endian bytes.
constexpr unsigned char P_BYTES[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The low 255 bits (y) compared with a 255-bit little-endian constant: <0, 0 or >0.
int compare_y(const unsigned char* enc, const unsigned char* value) {
  for (int i = 31; i >= 0; --i) {
    unsigned a = i == 31 ? enc[i] & 0x7f : enc[i];
    unsigned b = value[i];
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// OpenSSL reads y modulo p and lets a set sign bit on x = 0 stand, so it accepts a few encodings
// of A beside the canonical one. A key is one exact byte string to us: y must be below p, and the
// two points with x = 0, y = 1 and y = p - 1, must carry a clear sign bit. (R needs no such test:
// OpenSSL compares R as the canonical encoding of [S]B - [h]A, which no other encoding equals.)
bool is_canonical_encoding(const unsigned char* enc) {
  if (compare_y(enc, P_BYTES) >= 0) return false;
  if ((enc[31] & 0x80) == 0) return true;
  unsigned char one[32] = {1};
  unsigned char p_minus_1[32];
  for (int i = 0; i < 32; ++i) p_minus_1[i] = P_BYTES[i];
  p_minus_1[0] = 0xec;
  return compare_y(enc, one) != 0 && compare_y(enc, p_minus_1) != 0;
}

struct Cleanup {
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Cleanup() {
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // Whatever OpenSSL queued for a refused input must not reach the next TLS call's error text.
    ERR_pop_to_mark();
  }
};

}  // namespace

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
  if (public_key.size() != PUBLIC_KEY_BYTES || signature.size() != SIGNATURE_BYTES) return false;
  if (!is_canonical_encoding(bytes(public_key))) return false;
  ERR_set_mark();
  Cleanup c;
  c.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), PUBLIC_KEY_BYTES);
  if (!c.key) return false;
  c.ctx = EVP_MD_CTX_new();
  if (!c.ctx || EVP_DigestVerifyInit_ex(c.ctx, nullptr, nullptr, nullptr, nullptr, c.key, nullptr) != 1)
    return false;
  return EVP_DigestVerify(c.ctx, bytes(signature), SIGNATURE_BYTES, bytes(message), message.size()) == 1;
}

}  // namespace core::ed25519_verify
