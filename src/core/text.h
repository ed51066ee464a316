// Text forms whose shape the system fixes: the quoted form of a text, UTF-8 decoding, the local
// time stamp of log lines and clip times. Every module uses these; none writes its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

// The quoted literal of a UTF-8 text: between single quotes, or double quotes when it holds a
// single quote and no double quote; backslash and the quote in use escaped; \n \r \t; other
// unprintable characters as \xHH, \uHHHH or \UHHHHHHHH. A byte that is not UTF-8 shows as \udcXX
// (XX its value), so the text stays readable and the byte can still be told apart. Never throws
// except on memory exhaustion.
std::string quoted(std::string_view utf8);

// A list of texts in list form, each in its quoted form: ['a', "it's", 'c'].
std::string list_form(const std::vector<std::string>& items);

// `utf8` with every control character written as an escape, so the text cannot break a line,
// forge one or move a terminal's cursor: CR as \r, other C0 and C1 controls and DEL as \xHH, the
// line and paragraph separators as \u2028 and \u2029. A tab stays as it is, and so does a line
// feed when `keep_line_feeds` (otherwise it becomes \n). Never throws except on memory exhaustion.
std::string escape_controls(std::string_view utf8, bool keep_line_feeds);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Throws core::UnicodeDecodeError unless `bytes` is well-formed UTF-8. The message names the first
// byte that breaks it and its position ("'utf-8' codec can't decode byte 0xff in position 2:
// invalid start byte"), after "<what>: " when `what` is given.
void check_utf8(std::string_view bytes, std::string_view what = {});

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD. Always valid UTF-8 out.
std::string decode_utf8_replace(std::string_view bytes);

// Decodes one code point at `pos`; returns nullopt (and consumes one byte) on an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, size_t& pos);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// The first `n` characters (code points) of a UTF-8 text, the whole text when it is shorter. A byte
// that is not UTF-8 counts as one character.
std::string_view first_chars(std::string_view utf8, size_t n);

// Unicode character classes that do not depend on the process locale.
bool is_word_char(char32_t cp);    // letter or number of any script, or underscore (no marks)
bool is_space_char(char32_t cp);   // whitespace: blank, tab, line breaks and the Unicode spaces
bool is_printable(char32_t cp);    // printable as a quoted literal shows it

// A wall-clock reading in the process's time zone.
struct LocalTime {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The local reading of the instant `t` in the process's time zone; nullopt when the C library
// cannot represent it (a year beyond its range). Any thread may call it.
std::optional<LocalTime> local_time(std::time_t t);

// `pattern` with %Y (the year, zero-padded to four characters), %m, %d, %H, %M and %S (two
// digits each) replaced by the fields of `when`; every other character is copied. Locale-free,
// so "2026-03-05T09:07:02" never changes with the process locale.
std::string format_time(const LocalTime& when, std::string_view pattern);

// The diagnostic log's stamp of `t`: local time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string local_timestamp(std::time_t t);

// Local time with microseconds and the offset from UTC, "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM"; the
// fraction is left out when the microseconds are 0, and an offset with seconds gets ":SS".
std::string local_iso_timestamp(std::chrono::system_clock::time_point t);

// Seconds since the Unix epoch with their fraction, on the wall clock.
double epoch_seconds_now();

// ASCII-only lower case, for comparing names that the system itself spells.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The text with each CR LF pair and each lone CR turned into LF, as a text file is read.
std::string universal_newlines(std::string_view bytes);

// Surrounding whitespace removed.
std::string_view strip(std::string_view s);

// One pass of percent decoding: each run of "%XX" escapes becomes its bytes read as UTF-8 (invalid
// sequences become U+FFFD); a "%" without two hexadecimal digits, "+" and every other byte stay
// as they are. Never throws except on memory exhaustion.
std::string percent_decode(std::string_view s);

// Percent encoding: every byte but ASCII letters, digits and "_.-~" becomes "%XX" (upper-case
// hexadecimal). Never throws except on memory exhaustion.
std::string percent_encode(std::string_view s);

// Surrounding ASCII white space (blank, tab, line feed, carriage return, vertical tab, form feed)
// removed; other bytes, non-ASCII spaces included, stay. For protocol texts such as headers.
std::string_view strip_ascii(std::string_view s);

// The code point that every letter case of `cp` folds to (Unicode simple case folding: "K", "k"
// and the Kelvin sign give "k"; the long s gives "s"; the Turkish dotted and dotless I give "i").
// For matching names "in any letter case". Locale-free.
char32_t fold_case(char32_t cp);

// Unicode full case mappings (ß upper-cases to SS, final sigma lower-cases to ς), independent of
// the process locale. Bytes that are not UTF-8 are passed through unchanged.
std::string lower_full(std::string_view utf8);
std::string upper_full(std::string_view utf8);

}  // namespace core::text
