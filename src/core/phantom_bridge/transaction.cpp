// The bytes of the transaction the program hands to the wallet and of the one the wallet gives
// back, so the two messages can be compared before anything is broadcast.
// Serialized transaction: signature count (compact-u16: 7 bits a byte, low first, the high bit set
// on every byte but the last, at most 3 bytes), that many 64-byte signatures, then the message.
#include <array>
#include <cstdint>
#include <vector>

#include "core/phantom_bridge.h"

namespace core::phantom_bridge {
namespace {

constexpr std::size_t SIGNATURE_BYTES = 64;

// 0..57 for the alphabet, -1 for every other byte.
constexpr std::array<signed char, 256> make_digits() {
  std::array<signed char, 256> d{};
  for (auto& x : d) x = -1;
  for (int i = 0; B58_ALPHABET[i]; ++i) d[static_cast<unsigned char>(B58_ALPHABET[i])] = static_cast<signed char>(i);
  return d;
}
constexpr auto DIGITS = make_digits();

}  // namespace

std::optional<std::string> decode_base58(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<unsigned char> little;  // the number's bytes, least significant first
  little.reserve(text.size());
  for (char c : text) {
    const int digit = DIGITS[static_cast<unsigned char>(c)];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    for (unsigned char& byte : little) {
      carry += 58u * byte;
      byte = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    for (; carry; carry >>= 8) little.push_back(static_cast<unsigned char>(carry & 0xff));
  }
  std::string out(zeros, '\0');
  out.append(little.rbegin(), little.rend());
  return out;
}

std::optional<std::string> transaction_message(std::string_view bytes) {
  std::size_t pos = 0;
  std::uint32_t count = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= bytes.size() || shift > 14) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[pos++]);
    count |= static_cast<std::uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  if (count > 0xffff || bytes.size() - pos < count * SIGNATURE_BYTES) return std::nullopt;
  std::string_view message = bytes.substr(pos + count * SIGNATURE_BYTES);
  if (message.empty()) return std::nullopt;
  return std::string(message);
}

}  // namespace core::phantom_bridge
