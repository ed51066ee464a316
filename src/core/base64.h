// Standard base64 (RFC 4648 section 4, "=" padding). The decoder is strict: signatures and keys
// are compared byte for byte, so a text that some lenient decoder would also accept is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core::base64 {

// The padded standard encoding of `bytes`.
std::string encode(std::string_view bytes);

// Decodes `text`, which must consist only of A-Z a-z 0-9 + /, padded with "=" to a multiple of
// four characters, with the "=" only at the end and the bits that padding leaves over set to zero.
// Anything else (white space included) throws core::ValueError naming the first fault.
std::string decode_strict(std::string_view text);

// decode_strict for a text that may well be no base64 at all: nullopt where it throws. Never
// throws except on memory exhaustion.
std::optional<std::string> decode(std::string_view text);

// `bytes` bytes of the system's secure random source in the URL-safe alphabet ("-" and "_" for "+"
// and "/"), without padding: a text that goes into a URL, a file name or a page unescaped (24
// bytes give 32 characters). Throws core::OSError when the random source fails.
std::string random_url_token(std::size_t bytes);

}  // namespace core::base64
