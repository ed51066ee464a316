// Ed25519 signature verification (RFC 8032, pure variant: no context, no pre-hashing). The update
// check verifies the manifest's detached signature with it before reading a byte of the manifest.
// The system only verifies; it never signs and never holds a private key.
#pragma once

#include <string_view>

namespace core::ed25519_verify {

inline constexpr size_t PUBLIC_KEY_BYTES = 32;  // encoding of A: y little-endian, sign of x in bit 255
inline constexpr size_t SIGNATURE_BYTES = 64;   // encoding of R (32 bytes), then S little-endian (32 bytes)

// True iff `signature` is a valid signature of `message` by `public_key` under the cofactorless
// equation [S]B = R + [h]A, with S < L and A and R canonical point encodings (y < p, and no set
// sign bit on a point whose x is 0). Points of small order are accepted. Any malformed input gives
// false; never throws. Thread-safe.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept;

}  // namespace core::ed25519_verify
