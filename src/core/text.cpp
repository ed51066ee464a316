/*
 * Converts bytes, code points and clock readings to and from fixed text forms without following
 * the process locale. The checking, replacing, escaping, quoting and stripping loops advance a
 * byte position through next_code_point, which moves at least one byte even on bad input, so they
 * end. Times go from localtime_r into LocalTime and from there through format_time, whose stamps
 * the two timestamp functions share. The locale handle behind is_printable is built on first use
 * and then kept.
 */
#include "core/text.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "core/errors.h"

namespace core::text {
namespace {

// A locale handle used only for character classes, so results never follow setlocale().
locale_t classes_locale() {
  // The static initialiser runs once even with several threads; the handle stays null if C.UTF-8
  // cannot be opened, which is_printable tests for.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  // `digits` is a minimum width filled with zeros (7 with two digits gives 07); a 32-bit value
  // needs at most eight digits, so it fits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  out += prefix;
  out += buf;
}

}  // namespace

// Needs pos < s.size(): the first byte is read without a check. A failure steps over the first
// byte alone, so the bytes after it get their own chance to start a character.
std::optional<char32_t> next_code_point(std::string_view s, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could start only overlong forms, and F5 upwards only values past U+10FFFF, so they
  // fall to the last branch along with stray continuation bytes. `min` is the smallest code point
  // that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // Must come before the loop below, which reads len - 1 further bytes: E2 82 at the end of the
  // text stops here.
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone lets through: E0 80 80 gives 0, below 0x800; ED A0 80 gives
  // the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || in(cp, 0xD800, 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

// The high bits go into the lead byte and six bits into each byte after it: U+FFFD becomes EF BF
// BD. The caller must pass a real code point, as the range is not checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The result is a view into the caller's buffer, so it lives no longer than that, and its end
// falls between characters, not inside one.
std::string_view first_chars(std::string_view utf8, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < utf8.size(); ++count) next_code_point(utf8, pos);
  return utf8.substr(0, pos);
}

namespace {

// Past the ASCII bytes from `pos`, eight at a time: most texts checked are ASCII throughout.
size_t skip_ascii(std::string_view s, size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (std::uint64_t word; pos + 8 <= s.size(); pos += 8) {
    std::memcpy(&word, s.data() + pos, sizeof word);
    // A set high bit marks a non-ASCII byte somewhere in these eight, whatever the byte order; the
    // byte loop below then finds which one, and also covers a tail shorter than eight.
    if (word & kHighBits) break;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  // skip_ascii returns the size once the rest is ASCII, so an empty text is valid.
  while ((pos = skip_ascii(bytes, pos)) < bytes.size()) {
    if (!next_code_point(bytes, pos)) return false;
  }
  return true;
}

void check_utf8(std::string_view bytes, std::string_view what) {
  size_t pos = 0;
  size_t bad = 0;
  do {
    pos = skip_ascii(bytes, pos);
    if (pos >= bytes.size()) return;
    // Kept because a failed decode has already moved `pos` past the byte the message must name.
    bad = pos;
  } while (next_code_point(bytes, pos));
  const auto b = static_cast<unsigned char>(bytes[bad]);
  // The length the lead byte promises. A text ending in E2 82 merely ran out, while E2 41 has a
  // wrong second byte although it is also too short; the loop below tells the two apart.
  const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  bool runs_to_end = bad + want > bytes.size();
  for (size_t i = bad + 1; runs_to_end && i < bytes.size(); ++i)
    runs_to_end = (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  const char* reason = (b < 0xC2 || b > 0xF4) ? "invalid start byte"
                       : runs_to_end            ? "unexpected end of data"
                                                : "invalid continuation byte";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", b);
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += "'utf-8' codec can't decode byte " + std::string(hex) + " in position " + std::to_string(bad) +
             ": " + reason;
  throw UnicodeDecodeError(message);
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    if (auto cp = next_code_point(bytes, pos)) {
      // Valid characters are copied as their own bytes, so valid input comes out unchanged.
      out.append(bytes.substr(start, pos - start));
      continue;
    }
    // Maximal subpart: swallow continuation bytes that a valid lead could have begun.
    const auto b0 = static_cast<unsigned char>(bytes[start]);
    size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    size_t i = start + 1;
    for (; i < bytes.size() && i < start + want; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if ((b & 0xC0) != 0x80) break;
      if (i == start + 1) {
        // After these four leads the second byte has a narrower range. When it falls outside, the
        // lead is replaced by itself and the second byte is looked at anew: E0 80 gives two
        // U+FFFD.
        if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
            (b0 == 0xF4 && b > 0x8F))
          break;
      }
    }
    // Overrides the one-byte step of next_code_point. E2 82 41 resumes at 41, giving one U+FFFD
    // and then "A".
    pos = want == 1 ? start + 1 : i;
    append_utf8(out, 0xFFFD);
  }
  return out;
}

bool is_space_char(char32_t cp) {
  // 0x1C to 0x1F count as space here, unlike in strip_ascii.
  if (cp == ' ' || in(cp, 0x09, 0x0D) || in(cp, 0x1C, 0x1F) || cp == 0x85 || cp == 0xA0) return true;
  if (cp < 0x80) return false;
  if (cp == 0x1680 || in(cp, 0x2000, 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000)
    return true;
  return false;
}

bool is_printable(char32_t cp) {
  // The blank is the one space character taken as printable; the no-break space and the others
  // below are refused.
  if (cp == ' ') return true;
  if (cp < 0x20 || in(cp, 0x7F, 0xA0) || cp == 0xAD) return false;
  if (cp < 0x7F) return true;
  // Separators and format characters are shown escaped.
  if (cp == 0x1680 || in(cp, 0x2000, 0x200F) || in(cp, 0x2028, 0x202F) || in(cp, 0x205F, 0x206F) ||
      cp == 0x3000 || cp == 0xFEFF || in(cp, 0xFFF9, 0xFFFB) || cp == 0x061C || cp == 0x180E ||
      in(cp, 0x0600, 0x0605) || cp == 0x06DD || cp == 0x070F || cp == 0x110BD || cp == 0xE0001 ||
      in(cp, 0xE0020, 0xE007F))
    return false;
  if (in(cp, 0xD800, 0xDFFF) || in(cp, 0xE000, 0xF8FF) || cp >= 0xF0000) return false;
  locale_t loc = classes_locale();
  // Without the locale handle, every code point that gets this far counts as unprintable, and
  // quoted() escapes it.
  return loc != nullptr && iswprint_l(static_cast<wint_t>(cp), loc);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_escape_at(std::string_view s, size_t i) {
  // Both digits must lie inside the text, so "%4" at the end is no escape.
  return i + 2 < s.size() && s[i] == '%' && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

}  // namespace

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken unsigned so that c >> 4 stays within 0 to 15 as an index; é (C3 A9) becomes
  // %C3%A9.
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!is_escape_at(s, i)) {
      out += s[i++];
      continue;
    }
    // A whole run is collected before decoding, since one character may span several escapes:
    // %E2%82%AC is a single one. The output is not scanned again, so %2541 gives %41.
    std::string bytes;
    while (is_escape_at(s, i)) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 3;
    }
    out += decode_utf8_replace(bytes);
  }
  return out;
}

std::string escape_controls(std::string_view utf8, bool keep_line_feeds) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    const auto cp = next_code_point(utf8, pos);
    // U+FFFD is no control, so a byte that is not UTF-8 is copied through as it stands.
    const char32_t c = cp.value_or(0xFFFD);
    const bool control = c < 0x20 || in(c, 0x7F, 0x9F) || c == 0x2028 || c == 0x2029;
    if (!cp || !control || c == '\t' || (c == '\n' && keep_line_feeds)) {
      out.append(utf8.substr(start, pos - start));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c <= 0xFF) {
      append_hex(out, "\\x", c, 2);
    } else {
      // Reached only by U+2028 and U+2029, the controls above 0xFF.
      append_hex(out, "\\u", c, 4);
    }
  }
  return out;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string quoted(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  // A text holding both kinds of quote gets single quotes, with its own single quotes escaped
  // below.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(utf8.size() + 2);
  out += q;
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t start = pos;
    auto cp = next_code_point(utf8, pos);
    if (!cp) {
      append_hex(out, "\\udc", static_cast<unsigned char>(utf8[start]), 2);
      continue;
    }
    const char32_t c = *cp;
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_printable(c)) {
      out.append(utf8.substr(start, pos - start));
    } else if (c <= 0xFF) {
      append_hex(out, "\\x", c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  }
  out += q;
  return out;
}

namespace {

LocalTime local_time_of(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0: 126 and 2 mean March 2026. Widening comes before
  // the addition, so a huge year cannot overflow int.
  return LocalTime{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec};
}

constexpr std::string_view STAMP_PATTERN = "%Y-%m-%dT%H:%M:%S";

}  // namespace

std::optional<LocalTime> local_time(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return local_time_of(tm);
}

std::string format_time(const LocalTime& when, std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  char buf[32];
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A "%" at the very end has no letter after it and is copied like other text.
    const char field = i + 1 < pattern.size() && pattern[i] == '%' ? pattern[i + 1] : '\0';
    int n = -1;
    switch (field) {
      case 'Y': n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(when.year)); break;
      case 'm': n = std::snprintf(buf, sizeof buf, "%02d", when.month); break;
      case 'd': n = std::snprintf(buf, sizeof buf, "%02d", when.day); break;
      case 'H': n = std::snprintf(buf, sizeof buf, "%02d", when.hour); break;
      case 'M': n = std::snprintf(buf, sizeof buf, "%02d", when.minute); break;
      case 'S': n = std::snprintf(buf, sizeof buf, "%02d", when.second); break;
      default: break;
    }
    // An unknown letter leaves n at -1: just the "%" is copied and the letter is read in its own
    // turn, so "%%Y" gives "%" and then the year.
    if (n < 0) {
      out += pattern[i];
      continue;
    }
    out.append(buf, static_cast<size_t>(n));
    // Skips the field letter; the loop's own step skips the "%".
    ++i;
  }
  return out;
}

std::string local_timestamp(std::time_t t) {
  // A time the C library cannot represent is stamped 1970-01-01T00:00:00.
  return format_time(local_time(t).value_or(LocalTime{}), STAMP_PATTERN);
}

std::string local_iso_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Rounds down, so the fraction is not negative before the epoch: -1 microsecond gives second -1
  // and fraction 999999.
  const std::time_t secs = static_cast<std::time_t>(us >= 0 ? us / 1000000 : (us - 999999) / 1000000);
  const long frac = static_cast<long>(us - static_cast<long long>(secs) * 1000000);
  // One reading of the zone gives both the stamp and the offset.
  std::tm tm{};
  const bool known = localtime_r(&secs, &tm) != nullptr;
  std::string out = format_time(known ? local_time_of(tm) : LocalTime{}, STAMP_PATTERN);
  char buf[32];
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    out += buf;
  }
  const long off = known ? tm.tm_gmtoff : 0;
  const long mag = off < 0 ? -off : off;
  // The sign is split off first because dividing a negative offset would put a minus in both
  // fields: -12600 gives -03:30.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  out += buf;
  if (mag % 60 != 0) {
    std::snprintf(buf, sizeof buf, ":%02ld", mag % 60);
    out += buf;
  }
  return out;
}

double epoch_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}


std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes above 0x7F are left alone, so UTF-8 sequences stay whole.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string universal_newlines(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t pos = 0;
  for (size_t cr; (cr = bytes.find('\r', pos)) != std::string_view::npos;) {
    text.append(bytes.substr(pos, cr - pos));
    text += '\n';
    // A CR LF pair is stepped over together so it yields one line feed; a CR as the last byte is
    // stepped over alone.
    pos = cr + 1 < bytes.size() && bytes[cr + 1] == '\n' ? cr + 2 : cr + 1;
  }
  text.append(bytes.substr(pos));
  return text;
}

std::string_view strip_ascii(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  auto begin = s.find_first_not_of(SPACE);
  if (begin == std::string_view::npos) return {};
  // Some other byte exists at this point, so the backward search cannot fail.
  return s.substr(begin, s.find_last_not_of(SPACE) - begin + 1);
}

std::string_view strip(std::string_view s) {
  // Leading: step over whitespace code points; trailing: find the end of the last non-space one.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t pos = begin;
    auto cp = next_code_point(s, pos);
    // A byte that is not UTF-8 counts as text and ends the leading run.
    if (!cp || !is_space_char(*cp)) break;
    begin = pos;
  }
  size_t end = begin;
  size_t pos = begin;
  while (pos < s.size()) {
    auto cp = next_code_point(s, pos);
    // `end` moves past each non-space character, so inner blanks stay and trailing ones drop: " a
    // b " gives begin 1 and end 4. With nothing but whitespace the two are equal and the result is
    // empty.
    if (!cp || !is_space_char(*cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace core::text
