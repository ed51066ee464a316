// Text forms whose shape the system fixes: the quoted form of a text, UTF-8 decoding, the local
// time stamp of log lines and clip times. Every module uses these; none writes its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace core::text {

// The quoted literal of a UTF-8 text: between single quotes, or double quotes when it holds a
// single quote and no double quote; backslash and the quote in use escaped; \n \r \t; other
// unprintable characters as \xHH, \uHHHH or \UHHHHHHHH. Bytes that are not UTF-8 show as \udcXX,
// as a surrogate-escaped text would. Never throws except on memory exhaustion.
std::string quoted(std::string_view utf8);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD. Always valid UTF-8 out.
std::string decode_utf8_replace(std::string_view bytes);

// Decodes one code point at `pos`; returns nullopt (and consumes one byte) on an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, size_t& pos);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Unicode character classes that do not depend on the process locale.
bool is_word_char(char32_t cp);    // letter of any script, digit or underscore
bool is_space_char(char32_t cp);   // whitespace, as a regular expression's \s
bool is_printable(char32_t cp);    // printable as a quoted literal shows it

// Local time to the second, "YYYY-MM-DDTHH:MM:SS", in the process's time zone.
std::string local_timestamp(std::time_t t);
std::string local_timestamp_now();

// ASCII-only lower case, for comparing names that the system itself spells.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The text with each CR LF pair and each lone CR turned into LF, as a text file is read.
std::string universal_newlines(std::string_view bytes);

// Surrounding whitespace removed.
std::string_view strip(std::string_view s);

// Surrounding ASCII white space (blank, tab, line feed, carriage return, vertical tab, form feed)
// removed; other bytes, non-ASCII spaces included, stay. For protocol texts such as headers.
std::string_view strip_ascii(std::string_view s);

// Unicode full case mappings (ß upper-cases to SS, final sigma lower-cases to ς), independent of
// the process locale. Bytes that are not UTF-8 are passed through unchanged.
std::string lower_full(std::string_view utf8);
std::string upper_full(std::string_view utf8);

}  // namespace core::text
