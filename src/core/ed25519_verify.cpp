#include "core/ed25519_verify.h"

#include <cstring>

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

// Setting a key up costs OpenSSL about a twentieth of a verification; the program verifies with
// one pinned key only, so each thread keeps the last key it used ready, and copies that context
// for every verification. Holds nothing but a public key.
class PreparedKey {
 public:
  PreparedKey() = default;
  PreparedKey(const PreparedKey&) = delete;
  PreparedKey& operator=(const PreparedKey&) = delete;
  ~PreparedKey() { reset(); }

  // A context ready to verify one message under `key`; nullptr when OpenSSL cannot set it up.
  EVP_MD_CTX* context_for(const unsigned char* key) {
    if (!ready_ || std::memcmp(key, key_, PUBLIC_KEY_BYTES) != 0) {
      if (!prepare(key)) return nullptr;
    }
    if (EVP_MD_CTX_copy_ex(work_, ready_) != 1) return nullptr;
    return work_;
  }

 private:
  bool prepare(const unsigned char* key) {
    reset();
    pkey_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, PUBLIC_KEY_BYTES);
    ready_ = EVP_MD_CTX_new();
    work_ = EVP_MD_CTX_new();
    if (!pkey_ || !ready_ || !work_ ||
        EVP_DigestVerifyInit_ex(ready_, nullptr, nullptr, nullptr, nullptr, pkey_, nullptr) != 1) {
      reset();
      return false;
    }
    std::memcpy(key_, key, PUBLIC_KEY_BYTES);
    return true;
  }
  void reset() {
    EVP_MD_CTX_free(work_);
    EVP_MD_CTX_free(ready_);
    EVP_PKEY_free(pkey_);
    work_ = ready_ = nullptr;
    pkey_ = nullptr;
  }

  unsigned char key_[PUBLIC_KEY_BYTES] = {};
  EVP_PKEY* pkey_ = nullptr;
  EVP_MD_CTX* ready_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
};

}  // namespace

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
  if (public_key.size() != PUBLIC_KEY_BYTES || signature.size() != SIGNATURE_BYTES) return false;
  if (!is_canonical_encoding(bytes(public_key))) return false;
  static thread_local PreparedKey prepared;
  ERR_set_mark();
  EVP_MD_CTX* ctx = prepared.context_for(bytes(public_key));
  bool valid =
      ctx && EVP_DigestVerify(ctx, bytes(signature), SIGNATURE_BYTES, bytes(message), message.size()) == 1;
  // Whatever OpenSSL queued for a refused input must not reach the next TLS call's error text.
  ERR_pop_to_mark();
  return valid;
}

}  // namespace core::ed25519_verify
