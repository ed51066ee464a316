#include "core/ed25519_verify.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/ed25519_reference.h"
#include "support/test_util.h"

namespace {

namespace ref = testutil::ed25519_ref;
using core::ed25519_verify::verify;

std::string flip(std::string s, size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

// The Ed25519 vectors of RFC 8032 section 7.1 (TEST 1, 2, 3 and SHA(abc)).
struct Vector {
  const char* key;
  const char* message;
  const char* signature;
};
const Vector RFC_VECTORS[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, RfcVectorsVerifyAndNoSingleBitCanChange) {
  for (const auto& v : RFC_VECTORS) {
    SCOPED_TRACE(v.key);
    const std::string key = testutil::unhex(v.key), msg = testutil::unhex(v.message),
                      sig = testutil::unhex(v.signature);
    EXPECT_TRUE(verify(key, msg, sig));
    EXPECT_TRUE(ref::verify(key, msg, sig));
    for (size_t bit = 0; bit < key.size() * 8; ++bit) EXPECT_FALSE(verify(flip(key, bit), msg, sig)) << bit;
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) EXPECT_FALSE(verify(key, flip(msg, bit), sig)) << bit;
    for (size_t bit = 0; bit < sig.size() * 8; ++bit) EXPECT_FALSE(verify(key, msg, flip(sig, bit))) << bit;
  }
}

// Encodings named by their y (little-endian, bit 255 the sign of x).
std::string y_encoding(unsigned low_byte, unsigned fill, unsigned top) {
  std::string s(32, static_cast<char>(fill));
  s[0] = static_cast<char>(low_byte);
  s[31] = static_cast<char>(top);
  return s;
}
const std::string Y_ONE = y_encoding(0x01, 0x00, 0x00);         // (0, 1), the neutral point
const std::string Y_ONE_SIGNED = y_encoding(0x01, 0x00, 0x80);  // the same with the sign bit set
const std::string Y_P_PLUS_ONE = y_encoding(0xee, 0xff, 0x7f);  // y = p + 1, which reduces to 1
const std::string Y_P = y_encoding(0xed, 0xff, 0x7f);           // y = p
const std::string Y_TWO = y_encoding(0x02, 0x00, 0x00);         // y = 2, not on the curve
const std::string Y_MINUS_ONE = y_encoding(0xec, 0xff, 0x7f);   // (0, -1), of order 2
const std::string Y_MINUS_ONE_SIGNED = y_encoding(0xec, 0xff, 0xff);

std::string scalar(const ref::Num& s) { return s.to_le(32); }

// A signature by the neutral key: [h]A is the neutral point, so R = [S]B holds for every message.
std::string neutral_key_signature(const ref::Num& S) {
  return ref::compress(ref::point_mul(S, ref::base_point())) + scalar(S);
}

// A signature valid for the order-2 key (0, -1) with key bytes `key`: h must be even.
std::string order_two_signature(const std::string& key, const std::string& msg) {
  for (unsigned long k = 1;; ++k) {
    ref::Num S(k * 7919);
    std::string R = ref::compress(ref::point_mul(S, ref::base_point()));
    if (!ref::hash_mod_l(R, key, msg).is_odd()) return R + scalar(S);
  }
}

TEST(Ed25519, EncodingsAndScalarsAreCheckedExactly) {
  const std::string key = testutil::unhex(RFC_VECTORS[1].key), msg = testutil::unhex(RFC_VECTORS[1].message),
                    sig = testutil::unhex(RFC_VECTORS[1].signature);
  std::string s_plus_l = sig.substr(0, 32) + scalar(ref::Num::from_le(sig.substr(32)) + ref::L());
  const std::string any_sig = neutral_key_signature(ref::Num(12345));
  const std::string json_sig = ref::sign(std::string(32, '\x11'), R"({"sequence": 1})");
  const std::string json_key = ref::public_key_of(std::string(32, '\x11'));

  struct Case {
    const char* name;
    std::string key, msg, sig;
    bool valid;
  } cases[] = {
      {"key of 31 bytes", key.substr(0, 31), msg, sig, false},
      {"key of 33 bytes", key + '\0', msg, sig, false},
      {"empty key", "", msg, sig, false},
      {"signature of 63 bytes", key, msg, sig.substr(0, 63), false},
      {"signature of 65 bytes", key, msg, sig + '\0', false},
      {"empty signature", key, msg, "", false},
      {"S with L added", key, msg, s_plus_l, false},
      {"key y = p", Y_P, msg, any_sig, false},
      {"key y = 2, not on the curve", Y_TWO, msg, any_sig, false},
      {"R y = p", key, msg, Y_P + sig.substr(32), false},
      // Small order is no reason to refuse; only the encoding is.
      {"neutral key", Y_ONE, "anything at all", any_sig, true},
      {"neutral key, empty message", Y_ONE, "", any_sig, true},
      {"neutral key with the sign bit set", Y_ONE_SIGNED, msg, any_sig, false},
      {"neutral key as y = p + 1", Y_P_PLUS_ONE, msg, any_sig, false},
      {"order-2 key", Y_MINUS_ONE, msg, order_two_signature(Y_MINUS_ONE, msg), true},
      {"order-2 key with the sign bit set", Y_MINUS_ONE_SIGNED, msg,
       order_two_signature(Y_MINUS_ONE_SIGNED, msg), false},
      {"neutral R and S = 0 under the neutral key", Y_ONE, msg, Y_ONE + scalar(ref::Num(0)), true},
      {"neutral R with the sign bit set", Y_ONE, msg, Y_ONE_SIGNED + scalar(ref::Num(0)), false},
      {"neutral R as y = p + 1", Y_ONE, msg, Y_P_PLUS_ONE + scalar(ref::Num(0)), false},
      {"signed JSON", json_key, R"({"sequence": 1})", json_sig, true},
      {"signed JSON with other white space", json_key, R"({"sequence":1})", json_sig, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.key, c.msg, c.sig), c.valid);
    EXPECT_EQ(ref::verify(c.key, c.msg, c.sig), c.valid);
  }
}

// The eight points of order dividing 8, from a random point multiplied by L.
std::vector<ref::Point> torsion_points(std::mt19937_64& rng) {
  for (;;) {
    std::string y(32, '\0');
    for (auto& c : y) c = static_cast<char>(rng());
    y[31] = static_cast<char>(y[31] & 0x7f);
    auto P = ref::decompress(y);
    if (!P) continue;
    ref::Point Q = ref::point_mul(ref::L(), *P);
    if (ref::point_equal(ref::point_mul(ref::Num(4), Q), ref::neutral())) continue;
    std::vector<ref::Point> out;
    for (unsigned long k = 0; k < 8; ++k) out.push_back(ref::point_mul(ref::Num(k), Q));
    return out;
  }
}

// Every encoding that names the point: the canonical one, the one with the other sign bit, and
// y + p where that still fits in 255 bits.
std::vector<std::string> encodings(const ref::Point& P) {
  std::string canonical = ref::compress(P);
  std::vector<std::string> out{canonical, canonical};
  out[1][31] = static_cast<char>(out[1][31] ^ 0x80);
  std::string low = canonical;
  low[31] = static_cast<char>(low[31] & 0x7f);
  ref::Num y_plus_p = ref::Num::from_le(low) + ref::p();
  const ref::Num largest_y = ref::Num::from_le(std::string(31, '\xff') + '\x7f');  // 2^255 - 1
  if (!(largest_y < y_plus_p)) {
    std::string alias = y_plus_p.to_le(32);
    alias[31] = static_cast<char>(alias[31] | (canonical[31] & 0x80));
    out.push_back(alias);
  }
  return out;
}

// Holds the fast verifier to the reference on inputs chosen to break an implementation: keys and
// R values of small order in every encoding, keys with a small-order component, scalars at and
// above L, random bytes, and honest signatures with one change.
TEST(Ed25519, AgreesWithTheReferenceOnGeneratedAndAdversarialInputs) {
  std::mt19937_64 rng(20240611);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto random_scalar = [&] { return ref::Num::from_le(random_bytes(64)) % ref::L(); };
  int compared = 0, accepted = 0;
  auto compare = [&](const std::string& key, const std::string& msg, const std::string& sig) {
    bool expected = ref::verify(key, msg, sig);
    ASSERT_EQ(verify(key, msg, sig), expected) << "key " << testing::PrintToString(key);
    ++compared;
    accepted += expected;
  };
  const ref::Point B = ref::base_point();
  const auto torsion = torsion_points(rng);

  // Honest signatures, then each with one change.
  for (int i = 0; i < 300; ++i) {
    std::string seed = random_bytes(32), msg = random_bytes(rng() % 200);
    std::string key = ref::public_key_of(seed), sig = ref::sign(seed, msg);
    compare(key, msg, sig);
    switch (i % 5) {
      case 0:
        compare(key, msg, flip(sig, rng() % 512));
        break;
      case 1:
        compare(flip(key, rng() % 256), msg, sig);
        break;
      case 2:
        compare(key, msg + "x", sig);
        break;
      case 3:
        compare(key, msg, sig.substr(0, 32) + scalar(ref::Num::from_le(sig.substr(32)) + ref::L()));
        break;
      case 4:
        compare(key, msg, random_bytes(32) + sig.substr(32));
        break;
    }
  }
  // Small-order keys in every encoding, with R = [S]B + T for every small-order T.
  for (const auto& A : torsion) {
    for (const auto& key : encodings(A)) {
      for (const auto& T : torsion) {
        for (int i = 0; i < 3; ++i) {
          ref::Num S = random_scalar();
          std::string R = ref::compress(ref::point_add(ref::point_mul(S, B), T));
          compare(key, random_bytes(16), R + scalar(S));
        }
      }
    }
  }
  // Keys [a]B + T signed honestly for a: valid exactly when [h]T is the neutral point.
  for (const auto& T : torsion) {
    for (int i = 0; i < 25; ++i) {
      ref::Num a = random_scalar(), r = random_scalar();
      std::string key = ref::compress(ref::point_add(ref::point_mul(a, B), T));
      std::string R = ref::compress(ref::point_mul(r, B));
      std::string msg = random_bytes(40);
      ref::Num S = (r + ref::hash_mod_l(R, key, msg) * a) % ref::L();
      compare(key, msg, R + scalar(S));
      for (const auto& R_alias : encodings(*ref::decompress(R))) compare(key, msg, R_alias + scalar(S));
    }
  }
  // Random bytes: mostly off the curve or out of range.
  for (int i = 0; i < 300; ++i) compare(random_bytes(32), random_bytes(8), random_bytes(64));

  EXPECT_GT(compared, 1500);
  EXPECT_GT(accepted, 300);  // the valid side was exercised, not only refusals
}

}  // namespace
