// A plain Ed25519 verifier on OpenSSL BIGNUMs, written from RFC 8032's reference arithmetic
// (extended coordinates, double-and-add, cofactorless equation). The tests hold the fast verifier
// to it, and build adversarial keys and signatures with its point arithmetic. Slow on purpose.
#pragma once

#include <openssl/bn.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testutil::ed25519_ref {

// An integer with value semantics.
class Num {
 public:
  Num();
  Num(unsigned long v);  // NOLINT: integers convert
  Num(const Num& o);
  Num(Num&&) noexcept = default;
  Num& operator=(const Num& o);
  Num& operator=(Num&&) noexcept = default;
  ~Num();
  static Num from_le(std::string_view bytes);
  static Num from_dec(const char* text);
  std::string to_le(size_t n) const;  // n bytes, little-endian
  BIGNUM* get() const { return bn_.get(); }
  bool is_zero() const;
  bool is_odd() const;

 private:
  struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

Num operator+(const Num& a, const Num& b);
Num operator-(const Num& a, const Num& b);
Num operator*(const Num& a, const Num& b);
Num operator%(const Num& a, const Num& m);  // non-negative remainder
Num operator>>(const Num& a, int bits);
bool operator<(const Num& a, const Num& b);
bool operator==(const Num& a, const Num& b);
Num pow_mod(const Num& base, const Num& exp, const Num& m);

const Num& p();  // 2^255 - 19
const Num& L();  // order of the base point

// A point in extended homogeneous coordinates (X, Y, Z, T).
struct Point {
  Num X, Y, Z, T;
};

Point neutral();
Point base_point();
std::optional<Num> recover_x(const Num& y, int sign);
std::optional<Point> decompress(std::string_view encoding);
std::string compress(const Point& P);  // canonical 32-byte encoding
Point point_add(const Point& P, const Point& Q);
Point point_mul(Num s, Point P);
bool point_equal(const Point& P, const Point& Q);

// SHA-512 of the concatenation, read little-endian and reduced modulo L.
Num hash_mod_l(std::string_view r, std::string_view a, std::string_view message);

// The reference verification, step by step as RFC 8032 section 5.1.7 without the cofactor.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Signing, for making test signatures: OpenSSL's signer for the 32-byte private `seed`.
std::string public_key_of(std::string_view seed);
std::string sign(std::string_view seed, std::string_view message);

}  // namespace testutil::ed25519_ref
