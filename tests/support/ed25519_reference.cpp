/*
 * Verifies Ed25519 signatures with big-integer arithmetic and makes keys and signatures through
 * OpenSSL's own signer. Num wraps a BIGNUM, and its operators build a fresh result and throw when
 * OpenSSL reports failure. The point functions work on Num values reduced modulo p, while scalars
 * are compared with or reduced by L. verify() decodes both points, hashes the encoded bytes and
 * compares the two sides of the curve equation. public_key_of() and sign() bypass this arithmetic,
 * so the two paths can check each other.
 */
#include "support/ed25519_reference.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace testutil::ed25519_ref {
namespace {

// Scratch space for the BIGNUM calls, one per thread because a BN_CTX must not be used by two
// threads at once. The holder frees it when the thread ends.
BN_CTX* ctx() {
  struct Holder {
    BN_CTX* c = BN_CTX_new();
    ~Holder() { BN_CTX_free(c); }
  };
  static thread_local Holder h;
  return h.c;
}

void check(int ok) {
  if (!ok) throw std::runtime_error("BIGNUM operation failed");
}

// The curve constant -121665/121666 mod p. Division is multiplication by the power p-2, which is
// the inverse because p is prime.
const Num& d() {
  static const Num v = (p() - Num(121665)) * pow_mod(Num(121666), p() - Num(2), p()) % p();
  return v;
}

// A square root of -1 mod p. Since p mod 8 is 5, 2 is not a square, so 2^((p-1)/2) is -1 and half
// that exponent gives the root.
const Num& sqrt_m1() {
  static const Num v = pow_mod(Num(2), (p() - Num(1)) >> 2, p());
  return v;
}

Num modp_inv(const Num& x) { return pow_mod(x, p() - Num(2), p()); }

}  // namespace

Num::Num() : bn_(BN_new()) { check(bn_ != nullptr); }
Num::Num(unsigned long v) : Num() { check(BN_set_word(bn_.get(), v)); }
// Copies the number itself, so the two objects never share a BIGNUM. A moved-from Num holds null
// and can't be copied: BN_dup gives null and check() throws.
Num::Num(const Num& o) : bn_(BN_dup(o.get())) { check(bn_ != nullptr); }
Num& Num::operator=(const Num& o) {
  if (this != &o) check(BN_copy(bn_.get(), o.get()) != nullptr);
  return *this;
}
Num::~Num() = default;

Num Num::from_le(std::string_view bytes) {
  Num n;
  check(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                    n.get()) != nullptr);
  return n;
}

Num Num::from_dec(const char* text) {
  Num n;
  BIGNUM* b = n.get();
  check(BN_dec2bn(&b, text) > 0);
  return n;
}

// Pads with zeros up to n bytes; a value that needs more than n bytes makes the call fail and
// throws, so nothing is silently truncated.
std::string Num::to_le(size_t n) const {
  std::string out(n, '\0');
  check(BN_bn2lebinpad(get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) >= 0);
  return out;
}

bool Num::is_zero() const { return BN_is_zero(get()); }
bool Num::is_odd() const { return BN_is_odd(get()); }

Num operator+(const Num& a, const Num& b) {
  Num r;
  check(BN_add(r.get(), a.get(), b.get()));
  return r;
}
Num operator-(const Num& a, const Num& b) {
  Num r;
  check(BN_sub(r.get(), a.get(), b.get()));
  return r;
}
Num operator*(const Num& a, const Num& b) {
  Num r;
  check(BN_mul(r.get(), a.get(), b.get(), ctx()));
  return r;
}
// The result lies in 0..m-1 even for a negative a, which the subtractions below rely on: (3 - 5) %
// 7 is 5, not -2.
Num operator%(const Num& a, const Num& m) {
  Num r;
  check(BN_nnmod(r.get(), a.get(), m.get(), ctx()));
  return r;
}
Num operator>>(const Num& a, int bits) {
  Num r;
  check(BN_rshift(r.get(), a.get(), bits));
  return r;
}
bool operator<(const Num& a, const Num& b) { return BN_cmp(a.get(), b.get()) < 0; }
bool operator==(const Num& a, const Num& b) { return BN_cmp(a.get(), b.get()) == 0; }
Num pow_mod(const Num& base, const Num& exp, const Num& m) {
  Num r;
  check(BN_mod_exp(r.get(), base.get(), exp.get(), m.get(), ctx()));
  return r;
}

const Num& p() {
  static const Num v = [] {
    Num two_255;
    check(BN_lshift(two_255.get(), Num(1).get(), 255));
    return two_255 - Num(19);
  }();
  return v;
}

const Num& L() {
  static const Num v = [] {
    Num two_252;
    check(BN_lshift(two_252.get(), Num(1).get(), 252));
    return two_252 + Num::from_dec("27742317777372353535851937790883648493");
  }();
  return v;
}

Point neutral() { return {Num(0), Num(1), Num(1), Num(0)}; }

// The generator has y = 4/5 mod p and the even one of the two matching x values, hence sign 0.
Point base_point() {
  static const Point g = [] {
    Num y = Num(4) * modp_inv(Num(5)) % p();
    Num x = *recover_x(y, 0);
    return Point{x, y, Num(1), x * y % p()};
  }();
  return g;
}

// Solves the curve equation for x: x^2 = (y^2 - 1) / (d*y^2 + 1) mod p. Gives nullopt when y is
// not below p, when the quotient has no square root, or when x is 0 but sign asks for an odd x.
// sign is 0 or 1.
std::optional<Num> recover_x(const Num& y, int sign) {
  if (!(y < p())) return std::nullopt;
  Num x2 = (y * y - Num(1)) * modp_inv(d() * y * y + Num(1)) % p();
  if (x2.is_zero()) {
    if (sign) return std::nullopt;
    return Num(0);
  }
  // For this p, x2^((p+3)/8) squares to either x2 or -x2 whenever x2 is a square. The next line
  // repairs the second case with sqrt(-1), and the check after it rejects non-squares.
  Num x = pow_mod(x2, (p() + Num(3)) >> 3, p());
  if (!((x * x - x2) % p()).is_zero()) x = x * sqrt_m1() % p();
  if (!((x * x - x2) % p()).is_zero()) return std::nullopt;
  // p is odd, so p - x has the opposite parity and is the other root.
  if (static_cast<int>(x.is_odd()) != sign) x = p() - x;
  return x;
}

// The 32 bytes hold y little-endian, with the parity of x in the top bit of the last byte. That
// bit must be cleared before y is read, or it would add 2^255 to it.
std::optional<Point> decompress(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  std::string low(s);
  int sign = static_cast<unsigned char>(low[31]) >> 7;
  low[31] = static_cast<char>(static_cast<unsigned char>(low[31]) & 0x7f);
  Num y = Num::from_le(low);
  auto x = recover_x(y, sign);
  if (!x) return std::nullopt;
  return Point{*x, y, Num(1), *x * y % p()};
}

std::string compress(const Point& P) {
  Num zinv = modp_inv(P.Z);
  Num x = P.X * zinv % p();
  Num y = P.Y * zinv % p();
  std::string out = y.to_le(32);
  if (x.is_odd()) out[31] = static_cast<char>(static_cast<unsigned char>(out[31]) | 0x80);
  return out;
}

// The formula also holds when P equals Q or either is neutral, so point_mul needs no separate
// doubling. Differences may go negative before % p brings them back into range. T has to stay
// X*Y/Z, as C depends on it.
Point point_add(const Point& P, const Point& Q) {
  Num A = (P.Y - P.X) * (Q.Y - Q.X) % p();
  Num B = (P.Y + P.X) * (Q.Y + Q.X) % p();
  Num C = Num(2) * P.T * Q.T * d() % p();
  Num D = Num(2) * P.Z * Q.Z % p();
  Num E = B - A, F = D - C, G = D + C, H = B + A;
  return {E * F % p(), G * H % p(), F * G % p(), E * H % p()};
}

// Reads s from its lowest bit while P doubles each round. For s = 5 (binary 101), Q takes P, skips
// 2P, then adds 4P. A zero s returns the neutral point.
Point point_mul(Num s, Point P) {
  Point Q = neutral();
  while (!s.is_zero()) {
    if (s.is_odd()) Q = point_add(Q, P);
    P = point_add(P, P);
    s = s >> 1;
  }
  return Q;
}

// Compares X/Z and Y/Z by cross-multiplying, because one point can have many (X, Y, Z, T) forms
// and this avoids an inversion.
bool point_equal(const Point& P, const Point& Q) {
  return ((P.X * Q.Z - Q.X * P.Z) % p()).is_zero() && ((P.Y * Q.Z - Q.Y * P.Z) % p()).is_zero();
}

Num hash_mod_l(std::string_view r, std::string_view a, std::string_view message) {
  std::string input = std::string(r) + std::string(a) + std::string(message);
  unsigned char md[64];
  unsigned int len = 0;
  check(EVP_Digest(input.data(), input.size(), md, &len, EVP_sha512(), nullptr));
  return Num::from_le(std::string_view(reinterpret_cast<char*>(md), len)) % L();
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  auto A = decompress(public_key);
  if (!A) return false;
  auto R = decompress(signature.substr(0, 32));
  if (!R) return false;
  Num S = Num::from_le(signature.substr(32));
  // Without this bound, S + L would pass the equation too, since L times the base point is
  // neutral.
  if (!(S < L())) return false;
  // Hashes R and the key as the caller encoded them, not re-encoded from the decoded points.
  Num h = hash_mod_l(signature.substr(0, 32), public_key, message);
  return point_equal(point_mul(S, base_point()), point_add(*R, point_mul(h, *A)));
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
std::unique_ptr<EVP_PKEY, PkeyFree> private_key(std::string_view seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  check(key != nullptr);
  return key;
}

}  // namespace

std::string public_key_of(std::string_view seed) {
  auto key = private_key(seed);
  std::string out(32, '\0');
  size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len));
  return out;
}

// Ed25519 hashes internally, so the digest argument is null and the message goes in with one call.
// The context is freed before check() can throw.
std::string sign(std::string_view seed, std::string_view message) {
  auto key = private_key(seed);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  check(md != nullptr);
  std::string sig(64, '\0');
  size_t len = sig.size();
  int ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  check(ok);
  return sig;
}

}  // namespace testutil::ed25519_ref
