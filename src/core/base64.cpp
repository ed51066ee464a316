/*
 * Turns bytes into padded base64 text and back, and makes random URL-safe tokens from the same
 * encoder. Both public decoders run one shared routine that reports a fault as text, empty meaning
 * success; one throws that text, the other reduces it to nullopt. The reverse table is built at
 * compile time from the alphabet, so the two directions cannot disagree.
 */
#include "core/base64.h"

#include <array>
#include <cerrno>

#include <openssl/rand.h>

#include "core/errors.h"

namespace core::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, -1 for everything else ("=" included).
constexpr std::array<signed char, 256> make_values() {
  std::array<signed char, 256> v{};
  // Zero is the value of "A", so unused entries need -1 for the decoder to tell them apart.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
  return v;
}
constexpr auto VALUES = make_values();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[v >> 18];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, placed at the top of the 24-bit group with zeros below. The single
  // byte 0x4D gives indexes 19 and 16, hence "TQ==".
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += ALPHABET[v >> 18];
  out += ALPHABET[v >> 12 & 63];
  out += rest == 2 ? ALPHABET[v >> 6 & 63] : '=';
  out += '=';
  return out;
}

namespace {

// Decodes `text` (see decode_strict) into `out`; the fault that stops it, or "" when there is none.
std::string decode_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return "base64 text is not a multiple of 4 characters long";
  size_t pad = 0;
  // At most two "=" count as padding; a third stays among the data characters and is refused in
  // the loop.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_chars = text.size() - pad;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    int v = VALUES[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return std::string(text[i] == '=' ? "base64 padding before the end" : "character outside the base64 alphabet") +
             " at offset " + std::to_string(i);
    }
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    // At most one byte is ready per character, since no more than 6 bits wait here before the next
    // one.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // "TQ==" leaves four zero bits and passes; "TR==" would decode to the same byte but leaves 0001,
  // so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return "base64 text has non-zero padding bits";
  return "";
}

}  // namespace

std::string decode_strict(std::string_view text) {
  std::string out;
  if (const std::string fault = decode_into(text, out); !fault.empty()) throw ValueError(fault);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  // Bytes decoded before the fault are dropped with the local string.
  if (!decode_into(text, out).empty()) return std::nullopt;
  return out;
}

std::string random_url_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    throw OSError(EIO, "no secure random bytes");
  std::string token = encode(raw);
  for (char& c : token) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

}  // namespace core::base64
